// What Chromium's accessibility tree tells a screen reader about the
// controls: each name once (no tooltip that repeats it as a description),
// and a node's delay and whether it is the current one as its description.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser, openApp } from './harness';
import { connectedFixtures } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

interface Control {
  role: string;
  name: string;
  description: string;
}

/** Every control of the tree with its computed name and description. */
async function controls(page: Page): Promise<Control[]> {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = (await cdp.send('Accessibility.getFullAXTree')) as {
    nodes: Array<{ ignored?: boolean; role?: { value?: string }; name?: { value?: string }; description?: { value?: string } }>;
  };
  await cdp.detach();
  return nodes
    .filter((n) => !n.ignored && ['button', 'switch', 'combobox', 'searchbox', 'textbox'].includes(String(n.role?.value)))
    .map((n) => ({ role: String(n.role?.value), name: String(n.name?.value ?? ''), description: String(n.description?.value ?? '') }));
}

describe('names and descriptions in Chromium', () => {
  it('home page: names once, node delays and the current node as descriptions', async () => {
    const app = await openApp(browser, { fixtures: connectedFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: /^选择节点 / }).first().waitFor();
    await page.getByText('38 ms').first().waitFor();
    const all = await controls(page);
    const of = (name: string) => all.find((c) => c.name === name);

    // A description that says the name again is a tooltip read twice.
    expect(all.filter((c) => c.description !== '' && c.name.includes(c.description.trim()))).toEqual([]);
    const cases = [
      ['选择节点 香港 01', '38 ms 当前节点'],
      ['选择节点 香港 02 · IPLC', '61 ms'],
      ['选择节点 备用线路', '超时'],
      ['系统通知', '有未读通知'],
      ['切换深色主题', ''],
      ['立即同步流量', ''],
      ['维尔莫拉首页', ''],
    ];
    expect(cases.map(([name]) => [name, of(name)?.description])).toEqual(cases);

    // The dialogs' icon buttons too.
    await page.getByRole('button', { name: '系统通知' }).click();
    await page.getByRole('dialog', { name: '系统通知' }).waitFor();
    const inDialog = await controls(page);
    expect(inDialog.filter((c) => c.description !== '' && c.name.includes(c.description.trim()))).toEqual([]);
    expect(inDialog.find((c) => c.name === '关闭系统通知')?.description).toBe('');
    await app.context.close();
  });
});
