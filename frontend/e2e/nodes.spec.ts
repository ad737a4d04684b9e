// The node list of a large subscription in Chromium: only the rows in view
// are in the document, and search, region filter, keyboard focus, the marks
// and the actions under the list work as with a short list.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { collectViolations, launchBrowser, mock, openApp } from './harness';
import { manyNodeNames, manyNodesFixtures } from '../src/testing/manyNodes';
import { connectedSnapshot, nodesSnapshot, signedInFixtures } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const NAMES = manyNodeNames(5000);
const row = (page: Page, name: string) => page.getByRole('button', { name: `选择节点 ${name}`, exact: true });
const rowsInDocument = (page: Page) => page.locator('.node-list .node-item').count();

/** True when the element lies wholly inside the list's scroll box and the window. */
const inView = (page: Page, name: string) =>
  row(page, name).evaluate((button) => {
    const box = button.closest('.node-scroller')!.getBoundingClientRect();
    const r = button.getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= box.bottom + 1 && r.top >= 0 && r.bottom <= window.innerHeight;
  });

describe('a 5,000-node list in Chromium', () => {
  it('keeps only the rows in view in the document, shows the selected node, and filters the whole list', async () => {
    const app = await openApp(browser, { fixtures: manyNodesFixtures(5000, 3210) });
    const { page } = app;
    await row(page, NAMES[3210]).waitFor();
    expect(await rowsInDocument(page)).toBeLessThan(120);
    expect(await inView(page, NAMES[3210])).toBe(true);
    expect(await row(page, NAMES[3210]).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('region', { name: '首页节点列表' }).getByText('5000 个选项').count()).toBe(1);

    // The actions stay just under the list's box: with its top in view, so are they.
    await page.locator('.node-scroller').evaluate((box) => box.scrollIntoView({ block: 'start' }));
    for (const name of ['一键测速', '更新订阅']) {
      const button = await page.getByRole('button', { name }).boundingBox();
      expect(button!.y + button!.height).toBeLessThanOrEqual(780);
    }

    const search = page.getByRole('searchbox', { name: '搜索节点' });
    await search.fill('4999');
    await row(page, NAMES[4999]).waitFor();
    expect(await rowsInDocument(page)).toBe(1);
    await search.fill('');
    await page.getByRole('button', { name: '欧洲', exact: true }).click();
    const european = NAMES.filter((n) => n.includes('德国') || n.includes('英国'));
    await row(page, european[0]).waitFor();
    expect(await rowsInDocument(page)).toBeLessThan(120);
    await page.locator('.node-scroller').evaluate((box) => box.scrollTo({ top: box.scrollHeight }));
    await row(page, european.at(-1)!).waitFor();
    expect(await inView(page, european.at(-1)!)).toBe(true);
    expect(await row(page, european[0]).count()).toBe(0);

    const problems = await collectViolations(app);
    expect(problems.violations).toEqual([]);
    expect(problems.pageErrors).toEqual([]);
    expect(problems.console).toEqual([]);
    await app.context.close();
  });

  it('shows the same rows, scrolled as they were, after direct mode hid them', async () => {
    const app = await openApp(browser, { fixtures: manyNodesFixtures(5000, 3210) });
    const { page } = app;
    await row(page, NAMES[3210]).waitFor();
    // Each row element gets a mark of its own (a property, which React never
    // touches): a row built anew has none.
    const rendered = await page.locator('.node-list > li').evaluateAll((items) =>
      items.map((item, i) => {
        (item as unknown as { kept: number }).kept = i;
        return item.getAttribute('data-name');
      }),
    );
    const scrolled = await page.locator('.node-scroller').evaluate((box) => box.scrollTop);
    expect(scrolled).toBeGreaterThan(0);

    await page.getByRole('button', { name: '直连', exact: true }).click();
    await page.getByRole('heading', { name: '当前流量直接访问' }).waitFor();
    expect(await row(page, NAMES[3210]).count()).toBe(0);
    await page.getByRole('button', { name: '规则', exact: true }).click();
    await row(page, NAMES[3210]).waitFor();

    const again = await page.locator('.node-list > li').evaluateAll((items) =>
      items.map((item) => [item.getAttribute('data-name'), (item as unknown as { kept?: number }).kept ?? null]),
    );
    expect(again).toEqual(rendered.map((name, i) => [name, i]));
    expect(await page.locator('.node-scroller').evaluate((box) => box.scrollTop)).toBe(scrolled);
    expect(await inView(page, NAMES[3210])).toBe(true);
    const problems = await collectViolations(app);
    expect(problems.pageErrors).toEqual([]);
    expect(problems.console).toEqual([]);
    await app.context.close();
  });

  it('moves keyboard focus through the list past the rows first rendered, and keeps a focused row', async () => {
    const app = await openApp(browser, { fixtures: manyNodesFixtures(5000) });
    const { page } = app;
    await row(page, NAMES[0]).focus();
    for (let i = 0; i < 90; i += 1) await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    expect(await focused()).toBe(`选择节点 ${NAMES[90]}`);
    expect(await inView(page, NAMES[90])).toBe(true);
    // Scrolled far away with the wheel, the focused row stays focused, and
    // Tab still goes on to its neighbour.
    await page.locator('.node-scroller').evaluate((box) => box.scrollTo({ top: box.scrollHeight / 2 }));
    await page.waitForTimeout(100);
    expect(await focused()).toBe(`选择节点 ${NAMES[90]}`);
    await page.keyboard.press('Tab');
    expect(await focused()).toBe(`选择节点 ${NAMES[91]}`);
    await app.context.close();
  });

  it('marks a pending pick and then the selected node', async () => {
    const app = await openApp(browser, { fixtures: manyNodesFixtures(5000) });
    const { page } = app;
    await row(page, NAMES[0]).waitFor();
    await page.locator('.node-scroller').evaluate((box) => box.scrollTo({ top: 2000 }));
    await page.waitForFunction(() => document.querySelector('.node-list li')?.getAttribute('data-name') !== '🇺🇸 美国 圣何塞 0000');
    // A row in the middle of the box, far down the list, once the window
    // has drawn the rows for the new scroll position.
    const middleRow = () =>
      page.locator('.node-list li').evaluateAll((items) => {
        const box = document.querySelector('.node-scroller')!.getBoundingClientRect();
        const middle = (box.top + box.bottom) / 2;
        const hit = items.find((li) => {
          const r = li.getBoundingClientRect();
          return r.top <= middle && r.bottom >= middle;
        });
        return hit?.getAttribute('data-name') ?? '';
      });
    let name = await middleRow();
    for (let tries = 0; tries < 50 && NAMES.indexOf(name) <= 50; tries += 1) {
      await page.waitForTimeout(100);
      name = await middleRow();
    }
    expect(NAMES.indexOf(name)).toBeGreaterThan(50);
    await mock(page, (m) => m.hold('select_and_connect'));
    await row(page, name).click();
    await page.locator('.node-item.pending').waitFor();
    expect(await row(page, name).getAttribute('class')).toContain('pending');
    await mock(page, (m) => m.release('select_and_connect'));
    await page.locator('.hero-heading', { hasText: name }).waitFor();
    expect(await row(page, name).getAttribute('class')).toContain('selected');
    expect(await inView(page, name)).toBe(true);
    await app.context.close();
  });
});

describe('long node names', () => {
  const long = 'Germany Frankfurt Premium Extraordinary Dedicated 01';

  it('are shown whole on hover and keyboard focus, and the hero breaks between words only', async () => {
    const fixtures = signedInFixtures();
    fixtures.snapshot = connectedSnapshot();
    fixtures.nodes = nodesSnapshot({
      routes: [{ group: '节点选择', selected: long, choices: ['香港 01', long, '🇺🇸 美国 圣何塞 02 · IPLC 高速专线 · 原生解锁'] }],
    });
    const app = await openApp(browser, { fixtures, viewport: { width: 760, height: 620 } });
    const { page } = app;
    await row(page, long).waitFor();
    expect(await row(page, long).locator('[title]').getAttribute('title')).toBe(long);
    expect(await page.getByRole('button', { name: /^查看首页节点列表/ }).locator('[title]').getAttribute('title')).toBe(long);

    // Each word of the heading lies on one line.
    const split = await page.locator('.hero-heading').evaluate((heading) => {
      const text = heading.querySelector('.hero-node')!.firstChild as Text;
      const broken: string[] = [];
      let at = 0;
      for (const word of text.data.split(' ')) {
        const range = document.createRange();
        range.setStart(text, at);
        range.setEnd(text, at + word.length);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (tops.size > 1) broken.push(word);
        at += word.length + 1;
      }
      return broken;
    });
    expect(split).toEqual([]);
    expect(await page.locator('.hero-heading .hero-node').getAttribute('title')).toBe(long);

    // Keyboard focus on a row whose name is cut shows it whole.
    await row(page, '香港 01').focus();
    await page.keyboard.press('Tab');
    const tip = page.locator('.node-focus-tip');
    await tip.waitFor();
    expect(await tip.textContent()).toBe(long);
    expect(await tip.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1)).toBe(true);
    await page.keyboard.press('Tab');
    expect(await tip.textContent()).toBe('🇺🇸 美国 圣何塞 02 · IPLC 高速专线 · 原生解锁');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    expect(await tip.count()).toBe(0);
    await app.context.close();
  });
});
