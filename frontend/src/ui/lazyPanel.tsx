import type { ComponentType, FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { loadOnce } from '../lib/loadOnce';

// A panel whose code is fetched the first time it is shown, so the first screen only
// waits for the code it draws. It draws nothing until its code is there.
export function lazyPanel<P extends object>(load: () => Promise<ComponentType<P>>): FunctionComponent<P> {
  const code = loadOnce(load);
  return function LazyPanel(props: P) {
    const [, setReady] = useState(code.current() !== undefined);
    useEffect(() => {
      if (code.current()) return;
      let shown = true;
      code.get().then(
        () => shown && setReady(true),
        () => {},
      );
      return () => {
        shown = false;
      };
    }, []);
    const Panel = code.current();
    return Panel ? <Panel {...props} /> : null;
  };
}
