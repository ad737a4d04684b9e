// A fresh build says nothing but its summary: every address in the page and
// the style sheet resolves at build time or is one the build is told of.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, createLogger } from 'vite';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

it('builds without a warning', async () => {
  const out = mkdtempSync(join(tmpdir(), 'vellmora-build-'));
  const warnings: string[] = [];
  const logger = createLogger('warn');
  logger.warn = (text) => void warnings.push(text);
  logger.warnOnce = (text) => void warnings.push(text);
  // As `npm run build` runs it: the test runner's own NODE_ENV would bundle
  // React's development build.
  vi.stubEnv('NODE_ENV', 'production');
  try {
    await build({
      root,
      configFile: join(root, 'vite.config.ts'),
      customLogger: logger,
      build: { outDir: out, emptyOutDir: true },
    });
  } finally {
    rmSync(out, { recursive: true, force: true });
    vi.unstubAllEnvs();
  }
  expect(warnings).toEqual([]);
}, 120_000);
