// The accessibility engine over what the page shows now. Its source is
// evaluated through the browser's debugging channel, which the page's policy
// does not govern, so the page's own policy stays as the shell sends it.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import type { AxeResults } from 'axe-core';

const require = createRequire(import.meta.url);
let source: string | undefined;

/** WCAG 2.0 to 2.2, levels A and AA. */
export const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

/**
 * The violations on the page now, of every impact, one line for each rule
 * and element: the rule, its impact, where, and what the engine says.
 */
export async function axeProblems(page: Page): Promise<string[]> {
  source ??= readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const loaded = await page.evaluate(() => 'axe' in window);
  if (!loaded) await page.evaluate(source);
  const results = (await page.evaluate(
    `axe.run(document, { runOnly: { type: 'tag', values: ${JSON.stringify(WCAG_TAGS)} }, resultTypes: ['violations'] })`,
  )) as AxeResults;
  const problems: string[] = [];
  for (const violation of results.violations) {
    for (const node of violation.nodes) {
      const summary = (node.failureSummary ?? '').replace(/\s+/g, ' ').replace(/^Fix (any|all) of the following: /, '').slice(0, 160);
      problems.push(`${violation.id} (${violation.impact ?? 'no impact'}) at ${node.target.join(' ')}: ${summary}`);
    }
  }
  return problems;
}
