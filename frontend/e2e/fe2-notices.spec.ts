import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openApp, type MockWindow } from './harness';
import { expectClean } from './fe2-helpers';
import { signedInFixtures } from '../src/testing/fixtures';
import { SERVICE_ORIGIN } from '../src/api/links';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const HOSTILE = [
  '**维护通知**',
  '<img src="x" onerror="window.__pwned = 1">',
  '<p style="background:red" onclick="window.__pwned = 2">样式段落</p><script>window.__pwned = 4</script>',
  '<a href="javascript:window.__pwned=3">脚本链接</a> [站内链接](/#/plan) [外部链接](HTTPS://Help.Example/a/../guide?x=1)',
].join('\n\n');

function noticeFixtures() {
  const fixtures = signedInFixtures();
  fixtures.notices = {
    items: [
      { id: 41, title: '线路维护', content: HOSTILE, level: 'critical', image_url: null, published_at: '2027-03-01T09:00:00+08:00', fingerprint: 'b'.repeat(64) },
      { id: 40, title: '春节活动', content: '祝你新年快乐', level: 'info', image_url: null, published_at: '2027-01-20T09:00:00+08:00', fingerprint: 'c'.repeat(64) },
    ],
    page: 1,
    page_size: 20,
    total: 2,
  };
  return fixtures;
}

describe('notices', () => {
  it('shows a hostile body without pictures, styles, handlers or script links, and opens links normalised', async () => {
    const app = await openApp(browser, { fixtures: noticeFixtures() });
    const { page } = app;
    await page.getByRole('img', { name: '有未读通知' }).waitFor();
    await page.getByRole('button', { name: '系统通知' }).click();
    await page.getByRole('button', { name: /线路维护/ }).click();
    const body = page.locator('#notice-41 .notice-body');
    await body.getByText('样式段落').waitFor();
    expect(await body.locator('img, [style], [onclick], [onerror], script').count()).toBe(0);
    expect(await body.locator('a[href^="javascript"]').count()).toBe(0);

    await body.getByText('脚本链接').click();
    await body.getByText('站内链接').click();
    await body.getByText('外部链接').click();
    await body.getByText('外部链接').click({ button: 'middle' });
    expect(await page.evaluate(() => (window as unknown as MockWindow).__mock.callsOf('open_notice_link').map((c) => c.args.url))).toEqual([
      SERVICE_ORIGIN + '/#/plan',
      'https://help.example/guide?x=1',
    ]);
    // The page never navigated and no handler ran.
    expect(await page.evaluate(() => [location.pathname, (window as unknown as { __pwned?: number }).__pwned ?? 0])).toEqual(['/', 0]);
    await expectClean(app);
    await app.context.close();
  });

  it('keeps read marks across a reload', async () => {
    const app = await openApp(browser, { fixtures: noticeFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: '系统通知' }).click();
    await page.getByRole('button', { name: /春节活动/ }).click();
    await page.getByRole('button', { name: '本页已读' }).click();
    await expect.poll(() => page.getByRole('img', { name: '有未读通知' }).count()).toBe(0);

    await page.reload();
    await page.getByRole('button', { name: '系统通知' }).click();
    await page.getByText('共 2 条通知').waitFor();
    expect(await page.locator('.notice-dot.read').count()).toBe(2);
    expect(await page.getByRole('img', { name: '有未读通知' }).count()).toBe(0);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('vellmora-notices-read-v1'))) ?? '{}')).toEqual({
      40: 'c'.repeat(64),
      41: 'b'.repeat(64),
    });
    // A new text of a read notice is unread again.
    await page.evaluate(() => {
      const notices = (window as unknown as MockWindow).__mock.state.notices as { items: Array<{ fingerprint: string }> };
      notices.items[0].fingerprint = 'd'.repeat(64);
    });
    await page.getByRole('button', { name: '刷新系统通知' }).click();
    await page.getByText('未读', { exact: true }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('img', { name: '有未读通知' }).waitFor();
    await expectClean(app);
    await app.context.close();
  });
});
