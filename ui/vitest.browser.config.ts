import { defineConfig } from 'vitest/config';

// The page in Chromium, served by qorvi-testhost. One file at a time: each
// starts its own test host and browser.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // What a poll waits for crosses the back end, its stand-ins and the page:
    // on a loaded machine that takes longer than the default second.
    expect: { poll: { timeout: 10_000 } },
  },
});
