import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openApp } from './harness';
import { decodeQr, expectClean } from './fe2-helpers';
import { signedInFixtures } from '../src/testing/fixtures';
import { NAVIGATION_HOST } from '../src/api/links';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

describe('invite page', () => {
  it('shows a QR code of the share link and copies the link', async () => {
    const fixtures = signedInFixtures();
    fixtures['invite:index'] = {
      codes: [{ code: 'LIN 2027/春', created_at: 1_797_000_000, visits: 4 }],
      stats: { registered: 2, total_commission: 4000, pending_commission: 1000, available_commission: 3000 },
      rules: { can_generate: true, registration_open: true, reusable: true, generation_limit: 5, commission_rates: [20] },
    };
    fixtures['invite:details'] = { items: [{ id: 1, created_at: 1_797_000_000, order_amount: 20000, commission: 4000 }], page: 1, page_size: 10, total: 1 };
    const app = await openApp(browser, { fixtures });
    const { page } = app;
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://vellmora.localhost' });
    await page.getByRole('button', { name: '邀请好友', exact: true }).click();
    const link = `https://${NAVIGATION_HOST}/?invite=` + encodeURIComponent('LIN 2027/春');
    expect(await page.getByRole('textbox', { name: '邀请链接', exact: true }).inputValue()).toBe(link);
    await page.getByRole('img', { name: '邀请注册链接二维码' }).waitFor();
    expect(await decodeQr(page, '.invite-qr img')).toBe(link);
    await page.getByText('佣金比例 20%').waitFor();

    await page.getByRole('button', { name: '复制邀请链接' }).click();
    // The line on the page (the page's live region says it too).
    await page.getByRole('main').getByText('邀请链接已复制，可以发给朋友了。').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(link);
    await expectClean(app);
    await app.context.close();
  });
});
