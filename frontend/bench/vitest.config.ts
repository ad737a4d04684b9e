import { defineConfig } from 'vitest/config';

// The node list benchmark: one long "test" that prints its figures. Kept out
// of the unit and end-to-end runs (and so out of scripts/test).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.ts'],
    testTimeout: 3_600_000,
    fileParallelism: false,
    disableConsoleIntercept: true,
    env: { TZ: 'Asia/Shanghai' },
  },
});
