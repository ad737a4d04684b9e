// Every text colour of the style sheet against every background it may be
// drawn on, in both themes: normal text needs 4.5:1 (WCAG 2.2 AA). The
// end-to-end tests measure what is shown; this holds the roles themselves,
// so a state those tests never reach cannot slip below.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const sheet = readFileSync(join(__dirname, '..', 'styles.css'), 'utf8');

function roles(selector: string): Record<string, string> {
  const start = sheet.indexOf(selector + ' {');
  const block = sheet.slice(start, sheet.indexOf('}', start));
  return Object.fromEntries(Array.from(block.matchAll(/(--[\w-]+):\s*(#[0-9a-f]{6})\b/gi), (m) => [m[1], m[2].toLowerCase()]));
}

const channel = (hex: string, at: number) => {
  const c = parseInt(hex.slice(at, at + 2), 16) / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = (hex: string) => 0.2126 * channel(hex, 1) + 0.7152 * channel(hex, 3) + 0.0722 * channel(hex, 5);
function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The tinted grounds of the style sheets (alert lines, selected cards, tags):
// `background: color-mix(in srgb, var(--a) N%, var(--b) or transparent)`,
// a mix with transparent drawn over the panel it sits on.
const src = join(__dirname, '..');
const sheets = [sheet, ...readdirSync(join(src, 'pages')).flatMap((dir) => readdirSync(join(src, 'pages', dir)).filter((f) => f.endsWith('.css')).map((f) => readFileSync(join(src, 'pages', dir, f), 'utf8')))];
const TINTS = [...new Set(sheets.flatMap((text) => Array.from(text.matchAll(/background: color-mix\(in srgb, var\((--[\w-]+)\) (\d+)%, (?:var\((--[\w-]+)\)|transparent)\)/g), (m) => `${m[1]} ${m[2]} ${m[3] ?? '--panel'}`)))];

function mix(a: string, percent: number, b: string): string {
  const part = (at: number) => Math.round((percent / 100) * parseInt(a.slice(at, at + 2), 16) + (1 - percent / 100) * parseInt(b.slice(at, at + 2), 16));
  return '#' + [1, 3, 5].map((at) => part(at).toString(16).padStart(2, '0')).join('');
}

const TEXTS = ['--ink', '--muted', '--accent-ink', '--warn', '--danger', '--good-ink', '--home-ink', '--home-muted'];
const GROUNDS = ['--bg', '--panel', '--soft', '--hero', '--good-fill', '--warm-fill', '--shell-top', '--shell-bottom'];

describe('colour contrast', () => {
  it('measures as the standard says', () => {
    expect(contrast('#ffffff', '#000000')).toBeCloseTo(21, 5);
    expect(contrast('#878e94', '#ffffff')).toBeCloseTo(3.32, 2);
  });

  for (const theme of ['light', 'dark']) {
    it(`${theme}: every text role on every background, and white on the accent`, () => {
      const r = roles(`:root[data-theme='${theme}']`);
      const low: string[] = [];
      for (const text of TEXTS) {
        for (const ground of GROUNDS) {
          expect(r[text], `${theme} ${text}`).toMatch(/^#/);
          expect(r[ground], `${theme} ${ground}`).toMatch(/^#/);
          const ratio = contrast(r[text], r[ground]);
          if (ratio < 4.5) low.push(`${text} ${r[text]} on ${ground} ${r[ground]}: ${ratio.toFixed(2)}`);
        }
      }
      expect(TINTS.length, 'tinted grounds found').toBeGreaterThan(5);
      for (const tint of TINTS) {
        const [colour, percent, base] = tint.split(' ');
        const ground = mix(r[colour], Number(percent), r[base]);
        // An alert line (a tint of the warning) holds every kind of text, its
        // link buttons included; any other tint holds its own colour's text.
        for (const text of colour === '--warn' ? TEXTS : [colour, '--ink']) {
          if (!TEXTS.includes(text)) continue;
          const ratio = contrast(r[text], ground);
          if (ratio < 4.5) low.push(`${text} ${r[text]} on ${tint} ${ground}: ${ratio.toFixed(2)}`);
        }
      }
      const onAccent = contrast('#ffffff', r['--accent']);
      if (onAccent < 4.5) low.push(`white on --accent ${r['--accent']}: ${onAccent.toFixed(2)}`);
      expect(low).toEqual([]);
    });
  }

  // The error lines and alerts (whatever carries role="alert") must sit on a
  // ground measured above: a listed one, a tint of the warning (held against
  // every text, link buttons included), or none of their own. An alert drawn
  // on some other colour would never be measured.
  it('every error line and alert is drawn on a measured ground', () => {
    const pages = readdirSync(src, { recursive: true, encoding: 'utf8' }).filter((f) => f.endsWith('.tsx') && !f.endsWith('.test.tsx'));
    const classes = new Set(
      pages.flatMap((f) => Array.from(readFileSync(join(src, f), 'utf8').matchAll(/className="([\w-]+)[^"]*"\s+role="alert"/g), (m) => m[1])),
    );
    expect(classes.size, 'alert classes found').toBeGreaterThan(5);
    const warnTints = TINTS.filter((t) => t.startsWith('--warn '));
    const unmeasured: string[] = [];
    for (const name of classes) {
      const rules = new RegExp(`(?:^|[\\s,}])\\.${name}(?![\\w-])[^{}]*\\{([^}]*)\\}`, 'g');
      const grounds = sheets.flatMap((text) => Array.from(text.matchAll(rules), (m) => m[1].match(/(?:^|;)\s*background(?:-color)?:\s*([^;]+)/)?.[1].trim() ?? null));
      for (const ground of grounds) {
        if (ground === null || ground === 'none' || ground === 'transparent') continue;
        const listed = /^var\((--[\w-]+)\)$/.exec(ground);
        if (listed && GROUNDS.includes(listed[1])) continue;
        const tint = /^color-mix\(in srgb, var\((--[\w-]+)\) (\d+)%, (?:var\((--[\w-]+)\)|transparent)\)$/.exec(ground);
        if (tint && warnTints.includes(`${tint[1]} ${tint[2]} ${tint[3] ?? '--panel'}`)) continue;
        unmeasured.push(`.${name}: ${ground}`);
      }
    }
    expect(unmeasured).toEqual([]);
  });
});
