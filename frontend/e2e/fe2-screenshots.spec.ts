// Screenshots of the plans, invite, help and account pages and of the
// dialogs, for a person to look at; runs only when VELLMORA_SHOTS names a
// folder (they are never committed).
import { afterAll, beforeAll, describe, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser, openApp } from './harness';
import { signedInFixtures, signedOutFixtures, updateStatus } from '../src/testing/fixtures';
import type { MockFixtures } from '../src/testing/mockBridge';

const folder = process.env.VELLMORA_SHOTS ?? '';
let browser: Browser;

function richFixtures(): MockFixtures {
  const f = signedInFixtures();
  const plan = (id: number, name: string, current: boolean, amounts: Array<[string, number]>, gb: number, devices: number, description: string) => ({
    id,
    name,
    current,
    purchasable: true,
    periods: amounts.map(([period, amount]) => ({ id: period, amount })),
    transfer_gb: gb,
    speed_mbps: 0,
    device_limit: devices,
    description,
  });
  f['store:index'] = {
    plans: [
      plan(1, '轻装', false, [['month_price', 1500], ['year_price', 15000]], 100, 3, '## 轻松起步\n- **日常** 浏览与视频'),
      plan(2, '山海', true, [['month_price', 2500], ['quarter_price', 7000], ['year_price', 24000]], 200, 5, '- 高速线路\n- **多设备** 同时在线'),
      plan(3, '远行', false, [['month_price', 4500]], 500, 8, '- 大流量\n- 优先支持'),
    ],
    balance: 1250,
    order: null,
    methods: [
      { id: 2, name: '支付宝', handling_fee_percent: '1.5', handling_fee_fixed: '30' },
      { id: 3, name: '微信支付', handling_fee_percent: 0, handling_fee_fixed: 0 },
    ],
  };
  const order = {
    trade_no: '2027030112000012345',
    plan_name: '山海',
    period: 'quarter_price',
    status: 0,
    total_amount: 6500,
    discount_amount: 500,
    surplus_amount: 0,
    balance_amount: 0,
    surplus_credit: 0,
    handling_amount: 0,
    account_balance: 1250,
  };
  f['store:save'] = order;
  f['store:order'] = order;
  f['store:checkout'] = { order, kind: 'qr', data: 'https://pay.example/qr?trade_no=2027030112000012345' };
  f['invite:index'] = {
    codes: [
      { code: 'LIN2027', created_at: 1_797_000_000, visits: 12 },
      { code: 'SPRING8', created_at: 1_797_500_000, visits: 3 },
    ],
    stats: { registered: 4, total_commission: 8600, pending_commission: 1200, available_commission: 7400 },
    rules: { can_generate: true, registration_open: true, reusable: true, generation_limit: 5, commission_rates: [20, 10] },
  };
  f['invite:details'] = {
    items: [
      { id: 1, created_at: 1_797_000_000, order_amount: 24000, commission: 4800 },
      { id: 2, created_at: 1_797_300_000, order_amount: 7000, commission: 1400 },
    ],
    page: 1,
    page_size: 2,
    total: 5,
  };
  f.update = updateStatus({ phase: 'available', last_checked: 1_797_000_000, release: { version: '0.2.0', notes: '· 节点测速更快\n· 修复托盘图标偶尔不显示的问题' } });
  return f;
}

async function shot(page: Page, name: string) {
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(folder, name + '.png') });
}

describe.skipIf(folder === '')('fe2 screenshots', () => {
  beforeAll(async () => {
    mkdirSync(folder, { recursive: true });
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });

  for (const theme of ['light', 'dark'] as const) {
    it(`pages ${theme}`, async () => {
      const app = await openApp(browser, { fixtures: richFixtures() });
      const { page } = app;
      await page.evaluate((t) => localStorage.setItem('vellmora-theme', t), theme);
      await page.reload();
      await page.getByRole('button', { name: '套餐', exact: true }).click();
      await shot(page, `plans-${theme}`);
      await page.getByRole('button', { name: '选择套餐' }).first().click();
      await shot(page, `plans-form-${theme}`);
      await page.getByRole('button', { name: '创建订单' }).click();
      await page.getByRole('button', { name: '前往支付' }).click();
      await page.getByRole('img', { name: '订单支付二维码' }).waitFor();
      await page.locator('.order-section').scrollIntoViewIfNeeded();
      await shot(page, `plans-order-${theme}`);
      await page.getByRole('button', { name: '邀请好友', exact: true }).click();
      await page.getByRole('img', { name: '邀请注册链接二维码' }).waitFor();
      await shot(page, `invite-${theme}`);
      await page.locator('.invite-history').scrollIntoViewIfNeeded();
      await shot(page, `invite-history-${theme}`);
      await page.getByRole('button', { name: '帮助与设置', exact: true }).click();
      await shot(page, `help-${theme}`);
      await page.locator('.update-settings').scrollIntoViewIfNeeded();
      await shot(page, `help-bottom-${theme}`);
      await page.getByRole('button', { name: '查看我的账户' }).click();
      await shot(page, `account-${theme}`);
      await page.getByRole('button', { name: '系统通知' }).click();
      await page.getByRole('button', { name: /春季线路维护/ }).click();
      await shot(page, `notices-${theme}`);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: '帮助与设置', exact: true }).click();
      await page.getByRole('button', { name: '查看更新' }).click();
      await shot(page, `update-${theme}`);
      await app.context.close();
    });

    it(`signed out ${theme}`, async () => {
      const app = await openApp(browser, { fixtures: signedOutFixtures() });
      const { page } = app;
      await page.evaluate((t) => localStorage.setItem('vellmora-theme', t), theme);
      await page.reload();
      await page.getByRole('button', { name: '邀请好友', exact: true }).click();
      await shot(page, `invite-out-${theme}`);
      await page.getByRole('button', { name: '登录你的账号' }).click();
      await page.getByRole('dialog').waitFor();
      await shot(page, `login-${theme}`);
      await app.context.close();
    });
  }
});
