// One way for every page: a control whose work is running (its own, or
// work elsewhere that it must wait for) keeps the keyboard's focus and
// refuses presses. Enter on it starts the work once; while the answer is
// held, the focus stays on that very element, marked off, and a second
// Enter sends nothing; once answered, the focus is still there.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchBrowser, openApp, type MockWindow } from './harness';
import { connectedFixtures, routingStatus, updateStatus } from '../src/testing/fixtures';
import type { MockFixtures } from '../src/testing/mockBridge';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const nav = (page: Page, name: string) => page.getByRole('button', { name, exact: true }).click();

function richFixtures(): MockFixtures {
  const f = connectedFixtures();
  f.routing = routingStatus({ settings: { mode: 'rule', rules: [{ kind: 'DOMAIN-SUFFIX', value: 'a.example', target: 'DIRECT' }], global_target: null } });
  f.update = updateStatus({ phase: 'available', last_checked: 1_797_000_000, release: { version: '0.2.0', notes: '· 节点测速更快' } });
  f['store:index'] = {
    plans: [{ id: 1, name: '山海', current: false, purchasable: true, periods: [{ id: 'month_price', amount: 2500 }], transfer_gb: 200, speed_mbps: 0, device_limit: 5, description: '' }],
    balance: 0,
    order: null,
    methods: [],
  };
  f['store:save'] = { trade_no: 'T1', plan_name: '山海', period: 'month_price', status: 0, total_amount: 2500, discount_amount: 0, surplus_amount: 0, balance_amount: 0, surplus_credit: 0, handling_amount: 0, account_balance: 0 };
  f['invite:index'] = {
    codes: [{ code: 'LIN2027', created_at: 1_797_000_000, visits: 1 }],
    stats: { registered: 1, total_commission: 0, pending_commission: 0, available_commission: 0 },
    rules: { can_generate: true, registration_open: true, reusable: true, generation_limit: 5, commission_rates: [20] },
  };
  f['invite:generate'] = f['invite:index'];
  f['invite:details'] = { items: [], page: 1, page_size: 10, total: 0 };
  return f;
}

interface Case {
  where: string;
  /** Brings the control into view and answers the control it is. */
  reach(page: Page): Promise<Locator>;
  /** The command its press sends, held until the checks are done. */
  command: string;
}

const CASES: Case[] = [
  { where: 'home: a routing mode', command: 'save_routing', reach: async (page) => page.getByRole('button', { name: '全局', exact: true }) },
  { where: 'home: a node', command: 'select_and_connect', reach: async (page) => page.getByRole('button', { name: '选择节点 日本 东京 01' }) },
  {
    where: 'rules dialog: 保存规则',
    command: 'save_routing',
    reach: async (page) => {
      await page.getByRole('button', { name: /管理规则/ }).click();
      return page.getByRole('button', { name: '保存规则' });
    },
  },
  {
    where: 'update dialog: 稍后',
    command: 'dismiss_update',
    reach: async (page) => {
      await nav(page, '帮助与设置');
      await page.getByRole('button', { name: '查看更新' }).click();
      return page.getByRole('dialog').getByRole('button', { name: '稍后', exact: true });
    },
  },
  {
    where: 'help: 立即检查',
    command: 'check_updates',
    reach: async (page) => {
      await nav(page, '帮助与设置');
      return page.getByRole('button', { name: '立即检查' });
    },
  },
  {
    where: 'help: 开机自启',
    command: 'set_autostart',
    reach: async (page) => {
      await nav(page, '帮助与设置');
      const toggle = page.getByRole('switch', { name: '开机自启' });
      await page.getByText('已关闭').waitFor();
      return toggle;
    },
  },
  {
    where: 'plans: 刷新套餐',
    command: 'store_request',
    reach: async (page) => {
      await nav(page, '套餐');
      await page.getByRole('button', { name: '选择套餐' }).waitFor();
      return page.getByRole('button', { name: '刷新套餐' });
    },
  },
  {
    where: 'plans: 创建订单',
    command: 'store_request',
    reach: async (page) => {
      await nav(page, '套餐');
      await page.getByRole('button', { name: '选择套餐' }).click();
      return page.getByRole('button', { name: '创建订单' });
    },
  },
  {
    where: 'invite: 生成邀请码',
    command: 'invite_request',
    reach: async (page) => {
      await nav(page, '邀请好友');
      await page.getByRole('textbox', { name: '邀请链接' }).waitFor();
      return page.getByRole('button', { name: '生成邀请码' });
    },
  },
  {
    where: 'notices: 刷新系统通知',
    command: 'fetch_notices',
    reach: async (page) => {
      await page.getByRole('button', { name: '系统通知' }).click();
      await page.getByText('共 ', { exact: false }).first().waitFor();
      return page.getByRole('button', { name: '刷新系统通知' });
    },
  },
  {
    where: 'account: 退出登录',
    command: 'logout',
    reach: async (page) => {
      await page.getByRole('button', { name: /查看我的账户/ }).click();
      return page.getByRole('button', { name: '退出登录' });
    },
  },
];

describe('a busy control keeps the focus and refuses a second press', () => {
  for (const { where, reach, command } of CASES) {
    it(where, async () => {
      const app = await openApp(browser, { fixtures: richFixtures() });
      const { page } = app;
      await page.getByRole('button', { name: /^选择节点 / }).first().waitFor();
      const control = await reach(page);
      await control.waitFor();
      const handle = await control.elementHandle();
      if (!handle) throw new Error(`${where}: no control`);
      // Other work (the first reads) may hold it off for a moment: start from a control that is on.
      await page.waitForFunction((el) => el.getAttribute('aria-disabled') !== 'true', handle);
      await page.evaluate((name) => (window as unknown as MockWindow).__mock.hold(name), command);
      const sent = () => page.evaluate((name) => (window as unknown as MockWindow).__mock.count(name), command);
      const start = await sent();
      await handle.focus();
      await page.keyboard.press(command === 'set_autostart' ? 'Space' : 'Enter');
      await page.waitForFunction((el) => el.getAttribute('aria-disabled') === 'true', handle);
      expect(await handle.evaluate((el) => el === document.activeElement), `${where}: focus while busy`).toBe(true);
      await page.keyboard.press(command === 'set_autostart' ? 'Space' : 'Enter');
      expect(await sent(), `${where}: presses sent`).toBe(start + 1);
      await page.evaluate((name) => {
        const m = (window as unknown as MockWindow).__mock;
        m.unhold(name);
        m.release(name);
      }, command);
      // Where the answer keeps the control (it may take it away: a closed dialog, a new view), the focus is still on it.
      await page.waitForFunction((el) => el.getAttribute('aria-disabled') !== 'true' || !el.checkVisibility(), handle);
      if (await handle.evaluate((el) => el.checkVisibility())) {
        expect(await handle.evaluate((el) => el === document.activeElement), `${where}: focus after the answer`).toBe(true);
      }
      await app.context.close();
    });
  }
});
