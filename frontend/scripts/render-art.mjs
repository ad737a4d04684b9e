// Renders the three pictures from their SVG sources in art/ into the build
// output with Debian's rsvg-convert, at the sizes the shell embeds.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2] ? join(process.cwd(), process.argv[2]) : join(root, '..', 'dist');

export const PICTURES = [
  { source: 'vellmora-icon.svg', file: 'vellmora-icon.png', width: 1254, height: 1254 },
  { source: 'vellmora-journey.svg', file: 'vellmora-journey.png', width: 1536, height: 1024 },
  { source: 'vellmora.svg', file: 'vellmora.png', width: 1254, height: 1254 },
];

mkdirSync(out, { recursive: true });
for (const p of PICTURES) {
  execFileSync('rsvg-convert', [
    '--width', String(p.width),
    '--height', String(p.height),
    '--format', 'png',
    '--output', join(out, p.file),
    join(root, 'art', p.source),
  ], { stdio: ['ignore', 'inherit', 'inherit'] });
}
