// Code fetched on first use: callers share one fetch, keep its result, and a failed
// fetch (korvane restarted, say) is tried again by the next caller instead of being
// remembered as failed.
export interface LoadOnce<T> {
  /** The loaded value, once a fetch has succeeded. */
  current(): T | undefined;
  get(): Promise<T>;
}

export function loadOnce<T>(load: () => Promise<T>): LoadOnce<T> {
  let value: T | undefined;
  let done = false;
  let pending: Promise<T> | undefined;
  return {
    current: () => value,
    get() {
      if (done) return Promise.resolve(value as T);
      pending ??= load().then(
        (v) => {
          value = v;
          done = true;
          return v;
        },
        (e: unknown) => {
          pending = undefined;
          throw e;
        },
      );
      return pending;
    },
  };
}
