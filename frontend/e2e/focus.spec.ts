// The keyboard's focus stays where the user is: a button busy with its own
// action keeps it (a second Enter does nothing, Tab goes on from there), and
// a dialog that closes gives it back to what opened it, or to the page's
// main heading when it opened by itself; while a dialog is open, Tab and
// Shift+Tab go round inside it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser, mock, openApp } from './harness';
import { connectedFixtures, routingStatus, signedInFixtures, signedOutFixtures, updateStatus } from '../src/testing/fixtures';
import type { MockFixtures } from '../src/testing/mockBridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

/** A short description of the focused element: its tag, class and accessible name. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el) return 'none';
    return `${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).split(' ')[0] : ''} ${el.getAttribute('aria-label') ?? el.textContent?.trim() ?? ''}`;
  });

describe('focus in Chromium', () => {
  it('a button busy with its own action keeps the focus and refuses a second press', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    const connect = page.getByRole('button', { name: '一键连接' });
    await connect.waitFor();
    await mock(page, (m) => m.hold('connect'));
    await connect.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: '正在建立连接' }).waitFor();
    expect(await focused(page)).toBe('button.connect-button 正在建立连接');
    await page.keyboard.press('Enter');
    expect(await mock(page, (m) => m.count('connect'))).toBe(1);
    await mock(page, (m) => m.release('connect'));
    await page.getByRole('button', { name: '断开连接' }).waitFor();
    expect(await focused(page)).toBe('button.connect-button 断开连接');

    const check = page.getByRole('button', { name: /连接检测/ });
    await mock(page, (m) => m.hold('check_connection'));
    await check.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: /正在检测/ }).waitFor();
    expect(await focused(page)).toMatch(/^button\.card 正在检测/);
    await page.keyboard.press('Enter');
    expect(await mock(page, (m) => m.count('check_connection'))).toBe(1);
    // Tab goes on from the busy button: the next control is the traffic card's.
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('button.icon-button 立即同步流量');
    await mock(page, (m) => m.release('check_connection'));
    await app.context.close();
  });

  it('a dialog that opened by itself leaves the focus on the main heading; one opened from a button gives it back', async () => {
    const fixtures = connectedFixtures();
    fixtures.update = updateStatus({ phase: 'available', prompt: true, last_checked: 1_797_000_000, release: { version: '0.2.0', notes: '· 节点测速更快' } });
    const app = await openApp(browser, { fixtures });
    const { page } = app;
    await page.getByRole('dialog', { name: '维尔莫拉有新版本了' }).waitFor();
    await page.getByRole('button', { name: /^选择节点 / }).first().waitFor();
    await page.keyboard.press('Escape');
    await page.locator('dialog[open]').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('h1.visually-hidden 首页');
    // Enter on the heading presses nothing.
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);
    expect(await page.getByRole('button', { name: '全部', exact: true }).getAttribute('aria-pressed')).toBe('true');
    expect(await mock(page, (m) => m.count('select_and_connect') + m.count('save_routing'))).toBe(0);

    const bell = page.getByRole('button', { name: '系统通知' });
    await bell.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: '系统通知' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('dialog[open]').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('button.notification-bell 系统通知');
    await app.context.close();
  });
});

/** Where the focus is, seen from the open dialog: "in" it with a description, or "out". */
const inDialog = (page: Page) =>
  page.evaluate(() => {
    const dialog = Array.from(document.querySelectorAll('dialog')).filter((d) => d.open).pop();
    const el = document.activeElement as HTMLElement | null;
    if (!dialog || !el || el === dialog || !dialog.contains(el)) return 'out';
    return `in ${el.tagName.toLowerCase()} ${el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 20) ?? ''}`;
  });

const withUpdate = (): MockFixtures => {
  const f = connectedFixtures();
  f.update = updateStatus({ phase: 'available', prompt: true, last_checked: 1_797_000_000, release: { version: '0.2.0', notes: '· 节点测速更快' } });
  return f;
};
const withRules = (): MockFixtures => {
  const f = connectedFixtures();
  f.routing = routingStatus({ settings: { mode: 'rule', rules: [{ kind: 'DOMAIN-SUFFIX', value: 'a.example', target: 'DIRECT' }], global_target: null } });
  return f;
};

const DIALOGS: Array<{ dialog: string; fixtures: () => MockFixtures; open: (page: Page) => Promise<void> }> = [
  { dialog: 'sign-in', fixtures: signedOutFixtures, open: (page) => page.getByRole('button', { name: '登录你的账号' }).click() },
  { dialog: 'routing rules', fixtures: withRules, open: (page) => page.getByRole('button', { name: /管理规则/ }).click() },
  { dialog: 'notices', fixtures: connectedFixtures, open: (page) => page.getByRole('button', { name: '系统通知' }).click() },
  { dialog: 'update', fixtures: withUpdate, open: async () => {} },
];

describe('an open dialog keeps the focus', () => {
  for (const { dialog, fixtures, open } of DIALOGS) {
    it(`${dialog}: Tab and Shift+Tab go round inside it`, async () => {
      const app = await openApp(browser, { fixtures: fixtures() });
      const { page } = app;
      await page.locator('#root button').first().waitFor();
      await open(page);
      await page.locator('dialog[open]').waitFor();
      await page.waitForFunction(() => {
        const dialog = document.querySelector('dialog[open]');
        return dialog !== null && dialog.contains(document.activeElement);
      });
      const stops = await page.locator('dialog[open]').evaluate((d) => d.querySelectorAll('button, input, select, textarea, a[href], [tabindex]').length);
      // Twice round in each direction: every step stays inside, and the round repeats.
      for (const key of ['Tab', 'Shift+Tab']) {
        const seen: string[] = [];
        for (let i = 0; i < 2 * stops + 2; i += 1) {
          await page.keyboard.press(key);
          seen.push(await inDialog(page));
        }
        expect(seen.filter((s) => s === 'out'), `${key} in the ${dialog} dialog: ${seen.join(' | ')}`).toEqual([]);
        const round = seen.indexOf(seen[0], 1);
        expect(round, `${key} came back to where it started: ${seen.join(' | ')}`).toBeGreaterThan(0);
        expect(seen.slice(round, 2 * round)).toEqual(seen.slice(0, round));
      }
      await app.context.close();
    });
  }
});
