// The end-to-end tests run against the built files; build them when missing.
import { execSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
if (!existsSync(join(root, '..', 'dist', 'index.html')) || !existsSync(join(root, '..', 'dist', 'assets', 'index-D2QdysLq.js'))) {
  execSync('npm run --silent build', { cwd: root, stdio: 'inherit' });
}
