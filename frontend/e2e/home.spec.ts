import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { collectViolations, launchBrowser, mock, openApp, type MockWindow } from './harness';
import { signedInFixtures, signedInSnapshot } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

describe('home page in Chromium', () => {
  it('goes through a full scenario with no policy violation, console error or stray request', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: '一键连接' }).click();
    await page.getByRole('button', { name: '断开连接' }).waitFor();
    await page.getByRole('button', { name: '选择节点 新加坡 01' }).click();
    await page.locator('.hero-heading', { hasText: '新加坡 01' }).waitFor();
    await page.getByRole('button', { name: '一键测速' }).click();
    await page.getByRole('button', { name: '一键测速' }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: /管理规则/ }).click();
    await page.getByRole('button', { name: '添加规则' }).click();
    await page.getByLabel('规则 3 匹配内容').fill('example.net');
    await page.getByRole('button', { name: '保存规则' }).click();
    // The line on the page (the page's live region says it too).
    await page.getByRole('main').getByText('分流规则已保存并应用。').waitFor();
    await page.getByRole('button', { name: '全局' }).click();
    await page.getByRole('button', { name: '选择节点 香港 01' }).waitFor();
    await page.getByRole('button', { name: '切换深色主题' }).click();
    for (const name of ['套餐', '邀请好友', '帮助与设置', '首页']) {
      await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name }).click();
      await page.waitForTimeout(300);
    }
    await page.getByRole('button', { name: '立即同步流量' }).click();
    await page.getByRole('button', { name: '断开连接' }).click();
    await page.getByRole('button', { name: '一键连接' }).waitFor();
    const problems = await collectViolations(app);
    expect(problems.violations).toEqual([]);
    expect(problems.pageErrors).toEqual([]);
    expect(problems.console).toEqual([]);
    expect(problems.requests).toEqual([]);
    await app.context.close();
  });

  it('keeps the connect result when an older snapshot answer arrives after it', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures(), clock: true });
    const { page } = app;
    await page.getByRole('button', { name: '一键连接' }).waitFor();
    await mock(page, (m) => m.hold('snapshot'));
    await page.clock.runFor(2100);
    expect(await mock(page, (m) => m.held.length)).toBe(1);
    await page.getByRole('button', { name: '一键连接' }).click();
    await page.getByRole('button', { name: '断开连接' }).waitFor();
    const stale = signedInSnapshot();
    await page.evaluate((s) => (window as unknown as MockWindow).__mock.release('snapshot', s), stale);
    await page.waitForTimeout(200);
    expect(await page.locator('.connection-label').textContent()).toBe('已连接');
    await mock(page, (m) => m.unhold('snapshot'));
    await page.clock.runFor(2100);
    expect(await page.locator('.connection-label').textContent()).toBe('已连接');
    await app.context.close();
  });

  it('picks a node: sends the group and name, marks it and shows it in the hero', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: '选择节点 日本 东京 01' }).click();
    await page.locator('.hero-heading', { hasText: '日本 东京 01' }).waitFor();
    const calls = await mock(page, (m) => m.callsOf('select_and_connect').map((c) => c.args));
    expect(calls).toEqual([{ group: '节点选择', name: '日本 东京 01' }]);
    const node = page.getByRole('button', { name: '选择节点 日本 东京 01' });
    expect(await node.getAttribute('aria-pressed')).toBe('true');
    expect(await node.getAttribute('class')).toContain('selected');
    expect(await page.locator('.current-node strong').textContent()).toBe('日本 东京 01');
    await app.context.close();
  });

  it('polls every 300 ms while a delay test runs and counts "测速中 n/m"', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures(), clock: true });
    const { page } = app;
    await page.getByRole('button', { name: '一键测速' }).waitFor();
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.getByRole('button', { name: '一键测速' }).click();
    // Ten nodes and the two groups named among GLOBAL's choices.
    await page.getByRole('button', { name: '测速中 0/12' }).waitFor();
    const start = await mock(page, (m) => m.count('nodes_snapshot'));
    // The poll scheduled before the test waits its 1 s; after that a test
    // answer brings the next poll 300 ms later.
    await page.clock.runFor(1000);
    await page.getByRole('button', { name: '测速中 1/12' }).waitFor();
    await page.clock.runFor(300);
    await page.getByRole('button', { name: '测速中 2/12' }).waitFor();
    await page.clock.runFor(300);
    await page.getByRole('button', { name: '测速中 3/12' }).waitFor();
    const times = await mock(page, (m) => m.callsOf('nodes_snapshot').map((c) => c.at));
    const gaps = times.slice(start).map((t, i, all) => (i === 0 ? 0 : t - all[i - 1])).slice(1);
    expect(gaps).toEqual([300, 300]);
    for (let i = 0; i < 10; i += 1) await page.clock.runFor(300);
    await page.getByRole('button', { name: '一键测速' }).waitFor();
    const before = await mock(page, (m) => m.count('nodes_snapshot'));
    await page.clock.runFor(300);
    expect(await mock(page, (m) => m.count('nodes_snapshot'))).toBe(before);
    await page.clock.runFor(700);
    expect(await mock(page, (m) => m.count('nodes_snapshot'))).toBe(before + 1);
    expect(await page.locator('li[data-name="香港 01"] .node-delay').getAttribute('class')).toContain('measured');
    await app.context.close();
  });

  it('keeps the test button and its count box one size through a test, each count inside its box', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: '一键测速' }).waitFor();
    const seen: Array<{ all: number; count: string; button: number[]; box: number[]; text: number[]; contain: string }> = [];
    // The narrowest and widest counts for totals of one to four digits.
    for (const [finished, all] of [[0, 8], [8, 8], [0, 10], [10, 10], [0, 999], [999, 999], [0, 5000], [1111, 5000], [5000, 5000]]) {
      await page.evaluate(
        ([finished, all]) => {
          const bridge = (window as unknown as MockWindow).__mock;
          const s = bridge.state;
          // The list as set here, without the double's own progress.
          bridge.handlers.nodes_snapshot = () => bridge.state.nodes;
          s.nodes = {
            ...s.nodes,
            revision: s.nodes.revision + 1,
            testing: true,
            delays: Object.fromEntries(
              Array.from({ length: all }, (_, i) => [`节点 ${String(i).padStart(4, '0')}`, i < finished ? { status: 'ok', ms: 40 } : { status: 'pending', ms: null }]),
            ),
          };
        },
        [finished, all],
      );
      const name = `测速中 ${finished}/${all}`;
      await page.getByRole('button', { name }).waitFor();
      seen.push({
        all,
        ...(await page.evaluate((count) => {
          const box = document.querySelector('.node-actions .test-count') as HTMLElement;
          const button = box.closest('button') as HTMLElement;
          const size = (r: DOMRect) => [Math.round(r.width * 10) / 10, Math.round(r.height * 10) / 10];
          return {
            count,
            button: size(button.getBoundingClientRect()),
            box: size(box.getBoundingClientRect()),
            text: [box.scrollWidth, box.clientWidth],
            contain: getComputedStyle(box).contain,
          };
        }, name)),
      });
    }
    for (const s of seen) {
      expect(s.contain, s.count).toMatch(/size/);
      expect(s.contain, s.count).toMatch(/layout/);
      expect(s.text[0], `${s.count} fits its box`).toBeLessThanOrEqual(s.text[1]);
    }
    // Within one total every count has the same box, and so the same button.
    for (const s of seen) {
      const first = seen.find((f) => f.all === s.all);
      expect([s.button, s.box], s.count).toEqual([first?.button, first?.box]);
    }
    await app.context.close();
  });

  it('keeps the traffic figures and the sync time each in a box of one line, the same through a sync that changes them', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    await page.locator('.traffic-synced').waitFor();
    const lines = () =>
      page.evaluate(() =>
        ['.traffic-amount', '.traffic-synced', '.shortcut strong'].map((selector) => {
          const line = document.querySelector(selector) as HTMLElement;
          const style = getComputedStyle(line);
          const box = line.getBoundingClientRect();
          return {
            selector,
            text: line.textContent,
            contain: style.contain,
            box: [Math.round(box.width * 10) / 10, Math.round(box.height * 10) / 10],
            lineHeight: parseFloat(style.lineHeight),
            fits: line.scrollWidth <= line.clientWidth,
          };
        }),
      );
    const before = await lines();
    // The next sync brings a later time and the largest figures of a big plan.
    await page.evaluate(() => {
      const GB = 1_073_741_824;
      const s = (window as unknown as MockWindow).__mock.state;
      const subscription = s.snapshot.subscription as Record<string, unknown>;
      s.snapshot = {
        ...s.snapshot,
        synced_at: (s.snapshot.synced_at ?? 0) + 3 * 3600 + 17 * 60,
        subscription: {
          ...subscription,
          traffic: { used_bytes: 1023.5 * GB, total_bytes: 1024 * GB, remaining_bytes: 9999.5 * GB },
        },
      };
    });
    await page.getByText('已用 1,023.5 GB / 1,024 GB').waitFor();
    const after = await lines();
    for (const line of [...before, ...after]) {
      expect(line.contain, line.selector).toMatch(/size/);
      expect(line.contain, line.selector).toMatch(/layout/);
      expect(line.fits, `${line.text} fits its box`).toBe(true);
      expect(line.box[1], line.selector).toBeCloseTo(line.lineHeight, 0);
    }
    expect(after.map((line) => line.text)).not.toEqual(before.map((line) => line.text));
    expect(after.map((line) => line.box)).toEqual(before.map((line) => line.box));
    await app.context.close();
  });

  it('sends the chosen group with a routing mode switch; the list then follows the mode', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    await page.getByRole('combobox', { name: '选择分流组' }).selectOption('自动选择');
    await page.getByRole('button', { name: '选择节点 新加坡 01' }).waitFor();
    await page.getByRole('button', { name: '直连', exact: true }).click();
    await page.getByRole('heading', { name: '当前流量直接访问' }).waitFor();
    const calls = await mock(page, (m) => m.callsOf('save_routing').map((c) => c.args));
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ settings: { mode: 'direct' }, ruleGroup: '自动选择' });
    expect(await page.getByRole('searchbox', { name: '搜索节点' }).isDisabled()).toBe(true);
    await app.context.close();
  });

  it('refuses an invalid rule and sends nothing', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: /管理规则/ }).click();
    await page.getByRole('button', { name: '添加规则' }).click();
    await page.getByLabel('规则 3 匹配类型').selectOption('IP-CIDR6');
    await page.getByLabel('规则 3 匹配内容').fill('fd00::1');
    await page.getByRole('button', { name: '保存规则' }).click();
    await page.getByText('第 3 条规则需要网段前缀，例如 2001:db8::/32。').waitFor();
    expect(await mock(page, (m) => m.count('save_routing'))).toBe(0);
    await page.keyboard.press('Escape');
    expect(await page.locator('dialog.routing-dialog').evaluate((d) => (d as HTMLDialogElement).open)).toBe(false);
    expect(await mock(page, (m) => m.count('save_routing'))).toBe(0);
    await app.context.close();
  });
});
