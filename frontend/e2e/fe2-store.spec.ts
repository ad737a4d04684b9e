import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openApp, type MockWindow } from './harness';
import { decodeQr, expectClean, setHidden } from './fe2-helpers';
import { signedInFixtures } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const PAYMENT = 'https://pay.example/qr?trade_no=T2027&sign=9f8e7d';
const order = (status: number) => ({
  trade_no: 'T2027',
  plan_name: '山海',
  period: 'quarter_price',
  status,
  total_amount: 10000,
  discount_amount: 500,
  surplus_amount: 0,
  balance_amount: 0,
  surplus_credit: 0,
  handling_amount: status === 0 ? 0 : 180,
  account_balance: 0,
});

function storeFixtures() {
  const fixtures = signedInFixtures();
  fixtures['store:index'] = {
    plans: [
      {
        id: 1,
        name: '山海',
        current: true,
        purchasable: true,
        periods: [{ id: 'quarter_price', amount: 10500 }],
        transfer_gb: 200,
        speed_mbps: 0,
        device_limit: 5,
        description: '## 日常之选\n- **高速** 线路',
      },
    ],
    balance: 0,
    order: order(0),
    methods: [{ id: 2, name: '支付宝', handling_fee_percent: '1.5', handling_fee_fixed: '30' }],
  };
  fixtures['store:order'] = order(0);
  fixtures['store:checkout'] = { order: order(0), kind: 'qr', data: PAYMENT };
  return fixtures;
}

describe('plans page', () => {
  it('shows a QR code that decodes to the payment data', async () => {
    const app = await openApp(browser, { fixtures: storeFixtures() });
    const { page } = app;
    await page.getByRole('button', { name: '套餐', exact: true }).click();
    await page.getByRole('button', { name: '前往支付' }).click();
    await page.getByRole('img', { name: '订单支付二维码' }).waitFor();
    expect(await decodeQr(page, 'img.order-qr')).toBe(PAYMENT);
    await expect.poll(() => page.getByRole('main').getByText('请使用对应支付应用扫码付款。').count()).toBe(1);
    // 1.5 % of 100 yuan plus 0.30 is 1.80; the total line adds it.
    const expected = await page.evaluate(() => new Intl.NumberFormat('zh-CN', { style: 'currency', currency: 'CNY' }).format(101.8));
    expect(await page.locator('.order-total dd').textContent()).toBe(expected);
    await expectClean(app);
    await app.context.close();
  });

  it('brings the code, its words and the focused button into view at both window sizes', async () => {
    for (const viewport of [{ width: 1180, height: 780 }, { width: 760, height: 620 }]) {
      const app = await openApp(browser, { fixtures: storeFixtures(), viewport });
      const { page } = app;
      await page.getByRole('button', { name: '套餐', exact: true }).click();
      await page.getByRole('button', { name: '前往支付' }).click();
      await page.getByRole('img', { name: '订单支付二维码' }).waitFor();
      await page.getByRole('button', { name: '前往支付' }).waitFor();
      // Each box wholly inside the page's scrolling area and the window.
      const outside = async () =>
        page.evaluate(() => {
          const main = document.querySelector('main')!.getBoundingClientRect();
          const top = Math.max(main.top, 0);
          const bottom = Math.min(main.bottom, window.innerHeight);
          const boxes: Array<[string, Element | null]> = [
            ['code', document.querySelector('img.order-qr')],
            ['words', [...document.querySelectorAll('main *')].find((e) => e.textContent === '请使用对应支付应用扫码付款。') ?? null],
            ['focus', document.activeElement],
          ];
          return boxes
            .filter(([, element]) => {
              if (!element || element === document.body) return true;
              const box = element.getBoundingClientRect();
              return box.top < top - 0.5 || box.bottom > bottom + 0.5;
            })
            .map(([name]) => name);
        });
      // The view settles once the scroll has been made; wait for that, not a time.
      await expect.poll(outside).toEqual([]);
      await app.context.close();
    }
  });

  it('stops polling while hidden and refreshes the account once when the order is activated', async () => {
    const app = await openApp(browser, { fixtures: storeFixtures(), clock: true });
    const { page } = app;
    await page.getByRole('button', { name: '套餐', exact: true }).click();
    await page.getByText('订单号 T2027').waitFor();
    const reads = () =>
      page.evaluate(() => (window as unknown as MockWindow).__mock.callsOf('store_request').filter((c) => c.args.action === 'order').length);

    await page.clock.runFor(5_000);
    await expect.poll(reads).toBe(1);
    await setHidden(page, true);
    await page.clock.runFor(30_000);
    expect(await reads()).toBe(1);

    await page.evaluate((paid) => {
      (window as unknown as MockWindow).__mock.state['store:order'] = paid;
    }, order(3));
    await setHidden(page, false);
    await page.clock.runFor(5_000);
    await expect.poll(reads).toBe(2);
    await page.getByText('套餐已开通，账户权益正在同步。').waitFor();
    await page.clock.runFor(30_000);
    expect(await reads()).toBe(2);
    expect(await page.evaluate(() => (window as unknown as MockWindow).__mock.count('refresh'))).toBe(1);
    await expectClean(app);
    await app.context.close();
  });
});
