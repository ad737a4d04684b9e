import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openApp, type MockWindow } from './harness';
import { expectClean } from './fe2-helpers';
import { signedInFixtures, signedOutFixtures, updateStatus } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

describe('sign-in dialog', () => {
  it('follows the attempt through its phases and Escape cancels it', async () => {
    const app = await openApp(browser, { fixtures: signedOutFixtures() });
    const { page } = app;
    await page.evaluate(() => {
      const bridge = (window as unknown as MockWindow).__mock;
      bridge.on('begin_browser_login', (a, s) => {
        s.snapshot.browser_login = { registration: a.registration === true, phase: 'starting', expires_at: null, error: null };
        return s.snapshot;
      });
    });
    await page.getByRole('button', { name: '登录你的账号' }).click();
    const dialog = page.getByRole('dialog', { name: '在浏览器中完成登录' });
    await dialog.waitFor();
    await dialog.getByText('正在准备授权页面…').waitFor();
    expect(await dialog.getByRole('button', { name: '重新打开浏览器' }).count()).toBe(0);

    // The attempt moves on; the next snapshot poll brings the new phase.
    await page.evaluate(() => {
      const s = (window as unknown as MockWindow).__mock.state.snapshot;
      s.browser_login = { registration: false, phase: 'waiting', expires_at: 2_000_000_000, error: null };
    });
    await dialog.getByRole('button', { name: '重新打开浏览器' }).waitFor();
    await dialog.getByText('正在等待浏览器授权，五分钟内有效。').waitFor();

    await page.evaluate(() => {
      const s = (window as unknown as MockWindow).__mock.state.snapshot;
      s.browser_login = { registration: false, phase: 'error', expires_at: null, error: '授权已超时' };
    });
    await page.getByRole('dialog', { name: '登录尚未完成' }).waitFor();
    await page.getByRole('alert').filter({ hasText: '授权已超时' }).waitFor();
    expect(await page.getByText('正在等待浏览器授权，五分钟内有效。').count()).toBe(0);
    await page.getByRole('button', { name: '重新登录' }).waitFor();

    // Escape twice: the dialog stays until the cancel reply arrives, and is never closed by the browser itself.
    await page.evaluate(() => (window as unknown as MockWindow).__mock.hold('cancel_browser_login'));
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog', { name: '登录尚未完成' }).isVisible()).toBe(true);
    expect(await page.evaluate(() => (window as unknown as MockWindow).__mock.count('cancel_browser_login'))).toBe(1);
    await page.evaluate(() => (window as unknown as MockWindow).__mock.release('cancel_browser_login'));
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    await expectClean(app);
    await app.context.close();
  });
});

describe('update dialog', () => {
  it('shows progress at once and 512 of 1,024 as 50 %', async () => {
    const fixtures = signedInFixtures();
    fixtures.update = updateStatus({ phase: 'available', prompt: true, release: { version: '0.2.0', notes: '<script>x</script> 修复若干问题' } });
    const app = await openApp(browser, { fixtures });
    const { page } = app;
    const dialog = page.getByRole('dialog', { name: '维尔莫拉有新版本了' });
    await dialog.waitFor();
    await dialog.getByText('v0.1.14 → v0.2.0').waitFor();
    await dialog.getByText('<script>x</script> 修复若干问题').waitFor();
    await page.evaluate(() => (window as unknown as MockWindow).__mock.hold('install_update'));
    await dialog.getByRole('button', { name: '更新并重启' }).click();
    const running = page.getByRole('dialog', { name: '正在更新维尔莫拉' });
    await running.getByText('正在下载并校验更新…').waitFor();
    expect(await running.getByRole('button', { name: '稍后更新' }).count()).toBe(0);

    await page.evaluate(() => {
      const s = (window as unknown as MockWindow).__mock.state;
      s.update = { ...(s.update as object), phase: 'downloading', downloaded: 512, total: 1024 };
    });
    await running.getByText('正在下载并校验更新 · 50%').waitFor();
    expect(await running.getByRole('progressbar', { name: '更新下载进度' }).getAttribute('value')).toBe('50');
    await page.keyboard.press('Escape');
    expect(await running.isVisible()).toBe(true);
    expect(await page.evaluate(() => (window as unknown as MockWindow).__mock.count('dismiss_update'))).toBe(0);
    await expectClean(app);
    await app.context.close();
  });

  it('draws no focus ring around the whole box while an update runs', async () => {
    const fixtures = signedInFixtures();
    // The dialog can open in the middle of an update (after the sign-in dialog closed, say): nothing in it takes focus then.
    fixtures.update = updateStatus({ phase: 'downloading', prompt: true, downloaded: 512, total: 1024, release: { version: '0.2.0', notes: '' } });
    const app = await openApp(browser, { fixtures });
    const { page } = app;
    const running = page.getByRole('dialog', { name: '正在更新维尔莫拉' });
    await running.getByText('正在下载并校验更新 · 50%').waitFor();
    const ring = () =>
      running.evaluate((dialog) => {
        const style = getComputedStyle(dialog);
        return { focused: document.activeElement === dialog, outline: style.outlineStyle === 'none' ? 'none' : style.outlineWidth };
      });
    expect(await ring()).toEqual({ focused: false, outline: 'none' });
    // Focus rests on the progress block instead.
    expect(await page.evaluate(() => document.activeElement?.closest('.update-progress') !== null)).toBe(true);
    await page.keyboard.press('Tab');
    expect(await ring()).toEqual({ focused: false, outline: 'none' });
    await expectClean(app);
    await app.context.close();
  });
});
