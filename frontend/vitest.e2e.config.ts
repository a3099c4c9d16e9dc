import { defineConfig } from 'vitest/config';

// End-to-end runs drive the real korvane executable and a headless Chromium;
// they share one machine's ports and serial ptys, so files run one after another.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.test.ts'],
    environment: 'node',
    globalSetup: ['e2e/global-setup.ts'],
    // the second names the cases that did not run, for scripts/test's last lines
    reporters: ['default', './e2e/support/skip-reporter.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    teardownTimeout: 20_000,
    // waits on the page are bounded, but generous: CI shares two cores with builds
    expect: { poll: { timeout: 10_000, interval: 50 } },
  },
});
