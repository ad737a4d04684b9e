import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator } from 'playwright-core';
import { launchBrowser, mock, openApp } from './harness';
import { expectClean } from './fe2-helpers';
import { routingStatus, signedInFixtures } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const isOpen = (dialog: Locator) => dialog.evaluate((d) => (d as HTMLDialogElement).open);

/** Whether a person can see and press the control: inside the window and on top where it is drawn. */
const reachable = (control: Locator) =>
  control.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (box.width === 0 || box.top < 0 || box.bottom > window.innerHeight || box.left < 0 || box.right > window.innerWidth) return false;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && (hit === element || element.contains(hit));
  });

describe('rules dialog in Chromium', () => {
  it('stays through a repeated Escape during a save that then fails, and 管理规则 opens it again', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    const dialog = page.locator('dialog.routing-dialog');
    await page.getByRole('button', { name: /管理规则/ }).click();
    await page.getByRole('button', { name: '添加规则' }).click();
    await page.getByLabel('规则 3 匹配内容').fill('example.net');
    await mock(page, (m) => m.hold('save_routing'));
    await page.getByRole('button', { name: '保存规则' }).click();
    await dialog.getByText('正在保存…').waitFor();

    // Chromium closes a dialog by itself on a second Escape with no click in between.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    expect(await isOpen(dialog)).toBe(true);
    await mock(page, (m) => m.held[0].reject({ code: 'LOCAL_ERROR', message: '分流规则暂时无法写入' }));
    await dialog.getByRole('alert').filter({ hasText: '分流规则暂时无法写入' }).waitFor();
    expect(await isOpen(dialog)).toBe(true);
    expect(await dialog.getByLabel('规则 3 匹配内容').inputValue()).toBe('example.net');

    await dialog.getByRole('button', { name: '取消' }).click();
    expect(await isOpen(dialog)).toBe(false);
    await page.getByRole('button', { name: /管理规则/ }).click();
    await dialog.getByRole('button', { name: '保存规则' }).waitFor();
    expect(await isOpen(dialog)).toBe(true);
    await expectClean(app);
    await app.context.close();
  });

  it('keeps its header and save button in view with ten rules in the smallest window', async () => {
    const fixtures = signedInFixtures();
    const rules = Array.from({ length: 10 }, (_, i) => ({ kind: 'DOMAIN-SUFFIX', value: `site${i + 1}.example`, target: 'DIRECT' }));
    fixtures.routing = routingStatus({ settings: { mode: 'rule', rules, global_target: null } });
    const app = await openApp(browser, { fixtures, viewport: { width: 760, height: 620 } });
    const { page } = app;
    const dialog = page.locator('dialog.routing-dialog');
    await page.getByRole('button', { name: /管理规则/ }).click();
    await dialog.getByLabel('规则 10 匹配内容').waitFor();
    for (const where of ['top', 'bottom'] as const) {
      // The list scrolls; the title, the close button and the footer do not.
      await dialog.getByLabel(where === 'top' ? '规则 1 匹配内容' : '规则 10 匹配内容').scrollIntoViewIfNeeded();
      expect(await reachable(dialog.getByRole('button', { name: '保存规则' })), `save at the ${where}`).toBe(true);
      expect(await reachable(dialog.getByRole('button', { name: '取消' })), `cancel at the ${where}`).toBe(true);
      expect(await reachable(dialog.getByRole('button', { name: '关闭规则设置' })), `close at the ${where}`).toBe(true);
    }
    expect(await reachable(dialog.getByLabel('规则 10 匹配内容'))).toBe(true);
    await app.context.close();
  });
});
