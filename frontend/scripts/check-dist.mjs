// Refuses a build whose output is not exactly what the shell embeds: six
// files, a page without inline scripts, styles or handlers, pictures of the
// right size.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, '..', 'dist');

const EXPECTED = [
  'assets/index-D2QdysLq.js',
  'assets/index-DqfAMXDn.css',
  'index.html',
  'vellmora-icon.png',
  'vellmora-journey.png',
  'vellmora.png',
];
const SIZES = {
  'vellmora-icon.png': [1254, 1254],
  'vellmora-journey.png': [1536, 1024],
  'vellmora.png': [1254, 1254],
};

const problems = [];
const walk = (dir) =>
  readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path).split('\\').join('/')];
  });

let files = [];
try {
  files = walk(dist).sort();
} catch (e) {
  problems.push(`no build output in ${dist}: ${e.message}`);
}
const missing = EXPECTED.filter((f) => !files.includes(f));
const extra = files.filter((f) => !EXPECTED.includes(f));
if (missing.length) problems.push(`missing: ${missing.join(', ')}`);
if (extra.length) problems.push(`unexpected: ${extra.join(', ')}`);

if (files.includes('index.html')) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  if (scripts.length !== 1) problems.push(`index.html has ${scripts.length} script elements, expected 1`);
  for (const [, attrs, body] of scripts) {
    if (body.trim() !== '') problems.push('index.html has an inline script');
    if (!/\bsrc="\/assets\/index-D2QdysLq\.js"/.test(attrs) || !/\btype="module"/.test(attrs)) {
      problems.push('the script element does not load /assets/index-D2QdysLq.js as a module');
    }
  }
  if (/<style\b/i.test(html)) problems.push('index.html has a style element');
  if (/\sstyle\s*=/i.test(html)) problems.push('index.html has a style attribute');
  if (/\son[a-z]+\s*=/i.test(html)) problems.push('index.html has an event handler attribute');
  if (!/<link\b[^>]*rel="stylesheet"[^>]*href="\/assets\/index-DqfAMXDn\.css"/.test(html)) {
    problems.push('index.html does not link /assets/index-DqfAMXDn.css');
  }
  if (/<link\b[^>]*rel="modulepreload"/.test(html)) problems.push('index.html preloads modules');
}

for (const [file, [w, h]] of Object.entries(SIZES)) {
  if (!files.includes(file)) continue;
  const png = readFileSync(join(dist, file));
  const signature = png.subarray(0, 8).toString('hex');
  if (signature !== '89504e470d0a1a0a') {
    problems.push(`${file} is not a PNG`);
    continue;
  }
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  if (width !== w || height !== h) problems.push(`${file} is ${width}x${height}, expected ${w}x${h}`);
  const colourType = png[25];
  if (file === 'vellmora.png' && colourType !== 6 && colourType !== 4) problems.push(`${file} has no alpha channel`);
}

const js = files.includes(EXPECTED[0]) ? readFileSync(join(dist, EXPECTED[0]), 'utf8') : '';
if (/\bimport\s*\(/.test(js.replace(/"[^"]*"|'[^']*'/g, ''))) problems.push('the script bundle has a dynamic import');

if (problems.length) {
  console.error('check-dist: the build output is not what the shell embeds:');
  for (const p of problems) console.error('  - ' + p);
  process.exit(1);
}
console.log('check-dist: six files, no inline script or style');
