import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { collectViolations, launchBrowser, openApp, type MockWindow } from './harness';
import { signedInFixtures } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

describe('frame', () => {
  it('runs as a preview outside the shell: signed-out home, login refused with the preview text', async () => {
    const app = await openApp(browser);
    const { page } = app;
    await page.getByRole('button', { name: '账号登录' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('这是界面预览，请在维尔莫拉桌面应用内登录和连接。');
    await expect.poll(() => page.locator('.version-label').textContent()).toBe('v0.1.14 正式版');
    const problems = await collectViolations(app);
    expect(problems.violations).toEqual([]);
    expect(problems.pageErrors).toEqual([]);
    expect(problems.console).toEqual([]);
    await app.context.close();
  });

  it('keeps the theme across a reload', async () => {
    const app = await openApp(browser, { fixtures: signedInFixtures() });
    const { page } = app;
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
    await page.getByRole('button', { name: '切换深色主题' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await page.reload();
    await page.getByRole('button', { name: '切换浅色主题' }).waitFor();
    expect(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('vellmora-theme')])).toEqual(['dark', 'dark']);
    expect(await page.evaluate(() => (window as unknown as MockWindow).__mock.count('snapshot'))).toBeGreaterThan(0);
    await app.context.close();
  });
});
