// Every text colour of the style sheet against every background it may be
// drawn on, in both themes: normal text needs 4.5:1 (WCAG 2.2 AA). The
// end-to-end tests measure what is shown; this holds the roles themselves,
// so a state those tests never reach cannot slip below.
import { readFileSync } from 'node:fs';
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
      const onAccent = contrast('#ffffff', r['--accent']);
      if (onAccent < 4.5) low.push(`white on --accent ${r['--accent']}: ${onAccent.toFixed(2)}`);
      expect(low).toEqual([]);
    });
  }
});
