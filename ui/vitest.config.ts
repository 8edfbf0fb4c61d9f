import { defineConfig } from 'vitest/config';

// The bridge's logic that needs no page: run in Node.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
