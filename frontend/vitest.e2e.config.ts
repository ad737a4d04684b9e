import { defineConfig } from 'vitest/config';

// End-to-end tests drive Debian's Chromium against the built files; one file
// at a time keeps the two-core machines responsive.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.spec.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    env: { TZ: 'Asia/Shanghai' },
  },
});
