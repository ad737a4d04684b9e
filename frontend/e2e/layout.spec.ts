// The pages and dialogs at the smallest and the default window size, in
// both themes: nothing sticks out of its card, no text is cut off, the page
// never scrolls sideways, the places that once went wrong stay right, and
// the accessibility engine finds nothing of any impact under WCAG 2.2 A and
// AA, the pages' error lines and alerts included.
// With VELLMORA_SHOTS naming a folder, every view checked is also saved there
// as a picture for a person to look at (never committed).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser, mock, openApp } from './harness';
import { axeProblems } from './axe';
import { layoutProblems, lineCount } from './layout';
import { connectedFixtures, noticePage, routingStatus, signedOutFixtures, updateStatus } from '../src/testing/fixtures';
import type { MockFixtures } from '../src/testing/mockBridge';

const folder = process.env.VELLMORA_SHOTS ?? '';

// Bodies whose natural width is far beyond any dialog: one code line of 140
// characters, an address and a word of 160 without a break, a table of ten
// columns and two pictures (which the sanitiser drops) of 2,000 pixels.
const LONG_ADDRESS = 'https://www.vellmora.example/help/articles/2027/03/' + 'line-maintenance-'.repeat(6) + 'details';
const WIDE_NOTICE = [
  '**3 月 2 日** 凌晨进行线路维护，请按下面的步骤更新配置：',
  '',
  '```',
  'mixed-port: 7890 # ' + 'proxy-groups-and-rules-'.repeat(5) + 'kept-on-one-line-for-copying',
  '```',
  '',
  '详情见 ' + LONG_ADDRESS + ' 或 [帮助中心](' + LONG_ADDRESS + ')。',
  '',
  'Unbroken' + 'x'.repeat(160),
  '',
  '| ' + Array.from({ length: 10 }, (_, i) => `线路区域名称 ${i + 1}`).join(' | ') + ' |',
  '|' + ' --- |'.repeat(10),
  '| ' + Array.from({ length: 10 }, (_, i) => `香港 IPLC 专线 0${i}`).join(' | ') + ' |',
  '',
  '![维护示意图](https://www.vellmora.example/wide.png)',
  '<img src="https://www.vellmora.example/wide.png" width="2000" height="400">',
].join('\n');
const NOTICE_TITLE = noticePage().items[0].title;
const WIDE_NOTES = '· 节点测速更快\n· ' + LONG_ADDRESS + '\n· ' + 'y'.repeat(150);
let browser: Browser;
beforeAll(async () => {
  if (folder) mkdirSync(folder, { recursive: true });
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const SIZES = [
  { width: 760, height: 620 },
  { width: 1180, height: 780 },
] as const;
const THEMES = ['light', 'dark'] as const;

function richFixtures(): MockFixtures {
  const f = connectedFixtures();
  const rules = Array.from({ length: 10 }, (_, i) => ({ kind: 'DOMAIN-SUFFIX', value: `site${i + 1}.example`, target: 'DIRECT' }));
  f.routing = routingStatus({ settings: { mode: 'rule', rules, global_target: null } });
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

async function openThemed(fixtures: MockFixtures, size: (typeof SIZES)[number], theme: (typeof THEMES)[number]) {
  const app = await openApp(browser, { fixtures, viewport: size });
  await app.page.evaluate((t) => localStorage.setItem('vellmora-theme', t), theme);
  await app.page.reload();
  await app.page.locator('html[data-theme="' + theme + '"]').waitFor();
  return app;
}

for (const size of SIZES) {
  for (const theme of THEMES) {
    const tag = `${size.width}x${size.height}-${theme}`;
    describe(`layout at ${size.width}×${size.height}, ${theme}`, () => {
      // Checks the view as it is now; the problems of every view are reported together.
      const found: string[] = [];
      const check = async (page: Page, view: string) => {
        await page.evaluate(() => document.fonts.ready);
        await page.waitForTimeout(150);
        for (const problem of await layoutProblems(page)) found.push(`${view}: ${problem}`);
        for (const problem of await axeProblems(page)) found.push(`${view}: ${problem}`);
        if (folder) await page.screenshot({ path: join(folder, `${view}-${tag}.png`) });
      };

      it('signed in: home, rules, plans, invite, help, account, notices, update', async () => {
        found.length = 0;
        const app = await openThemed(richFixtures(), size, theme);
        const { page } = app;
        await page.getByRole('button', { name: /^选择节点 / }).first().waitFor();
        await check(page, 'home');

        await page.getByRole('button', { name: /管理规则/ }).click();
        await page.getByLabel('规则 10 匹配内容').waitFor();
        await check(page, 'rules');
        await page.getByRole('button', { name: '取消' }).click();

        await page.getByRole('button', { name: '套餐', exact: true }).click();
        await page.getByRole('button', { name: '选择套餐' }).first().waitFor();
        await check(page, 'plans');
        await page.getByRole('button', { name: '选择套餐' }).first().click();
        await check(page, 'plans-form');
        await page.getByRole('button', { name: '创建订单' }).click();
        await page.getByRole('button', { name: '前往支付' }).click();
        await page.getByRole('img', { name: '订单支付二维码' }).waitFor();
        await check(page, 'plans-order');

        await page.getByRole('button', { name: '邀请好友', exact: true }).click();
        await page.getByRole('img', { name: '邀请注册链接二维码' }).waitFor();
        await check(page, 'invite');
        // Without a code the share panel is alone in its row and spans it like the panels around it.
        await mock(page, (m) => {
          (m.state['invite:index'] as { codes: unknown[] }).codes = [];
        });
        await page.getByRole('button', { name: '刷新', exact: true }).click();
        await page.getByText('还没有可用的邀请码，点击“生成邀请码”开始邀请。').waitFor();
        await check(page, 'invite-no-code');
        const edges = await page.evaluate(() =>
          ['.invite-stats', '.share-panel', '.invite-share + .invite-panel'].map((s) => Math.round(document.querySelector(s)!.getBoundingClientRect().right)),
        );
        expect(new Set(edges).size, `right edges of the stats, the share panel and the rules panel: ${edges}`).toBe(1);

        await page.getByRole('button', { name: '帮助与设置', exact: true }).click();
        await page.getByRole('heading', { name: '订阅更新' }).waitFor();
        await check(page, 'help');
        if (size.width >= 1180) {
          // The interval's explanation keeps room beside its controls.
          expect(await lineCount(page, 'section[aria-labelledby="interval-title"] .help-setting-row p')).toBeLessThanOrEqual(2);
        }
        await page.locator('.update-settings').scrollIntoViewIfNeeded();
        await check(page, 'help-bottom');

        await page.getByRole('button', { name: '查看我的账户' }).click();
        await page.getByText('到期日期').waitFor();
        await check(page, 'account');

        await page.getByRole('button', { name: '系统通知' }).click();
        await page.getByRole('button', { name: /春季线路维护/ }).click();
        await check(page, 'notices');
        await page.keyboard.press('Escape');
        await page.locator('dialog[open]').waitFor({ state: 'detached' });

        await page.getByRole('button', { name: '帮助与设置', exact: true }).click();
        await page.getByRole('button', { name: '查看更新' }).click();
        await page.getByRole('dialog', { name: '维尔莫拉有新版本了' }).waitFor();
        await check(page, 'update');
        // The press and the native side's progress in one go, so no status poll sees one without the other.
        await mock(page, (m) => {
          m.hold('install_update');
          m.state.update = { ...(m.state.update as object), phase: 'downloading', downloaded: 512, total: 1024 };
          const press = Array.from(document.querySelectorAll('dialog.update-dialog button')).find((b) => b.textContent?.includes('更新并重启'));
          (press as HTMLButtonElement).click();
        });
        await page.getByText('正在下载并校验更新 · 50%').waitFor();
        await check(page, 'update-running');
        await app.context.close();
        expect(found).toEqual([]);
      });

      it('no content widens a dialog: long code lines, addresses, words, tables and pictures', async () => {
        found.length = 0;
        const fixtures = richFixtures();
        fixtures.notices = noticePage({ items: [{ ...noticePage().items[0], content: WIDE_NOTICE }] });
        fixtures.update = updateStatus({ phase: 'available', last_checked: 1_797_000_000, release: { version: '0.2.0', notes: WIDE_NOTES } });
        const app = await openThemed(fixtures, size, theme);
        const { page } = app;
        await page.getByRole('button', { name: '系统通知' }).click();
        await page.getByRole('button', { name: /春季线路维护/ }).click();
        await page.locator('.notice-body pre').waitFor();
        await check(page, 'notices-wide');
        // The long line scrolls inside its block; the block itself stays in the card.
        const pre = await page.locator('.notice-body pre').evaluate((el) => ({ scroll: el.scrollWidth, width: el.clientWidth }));
        if (!(pre.scroll > pre.width)) found.push(`notices-wide: the code block is ${pre.width} px wide and does not scroll`);
        // A screen reader reaching it by Tab hears what it is and whose it is.
        const cdp = await page.context().newCDPSession(page);
        const { root } = (await cdp.send('DOM.getDocument')) as { root: { nodeId: number } };
        const { nodeId } = (await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.notice-body pre' })) as { nodeId: number };
        const { nodes } = (await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false })) as {
          nodes: Array<{ role?: { value?: string }; name?: { value?: string }; properties?: Array<{ name: string; value: { value?: unknown } }> }>;
        };
        await cdp.detach();
        const block = nodes[0];
        const focusable = block.properties?.some((p) => p.name === 'focusable' && p.value.value === true);
        const said = `${block.role?.value} "${block.name?.value ?? ''}"${focusable ? ' focusable' : ''}`;
        if (said !== `group "${NOTICE_TITLE}" focusable`) found.push(`notices-wide: the code block is ${said}`);
        // The wide table scrolls sideways too, its cells as wide as their words:
        // every cell's text on one line.
        const table = await page.locator('.notice-body table').evaluate((el) => {
          const lines = [...el.querySelectorAll('th, td')].map((cell) => {
            const range = document.createRange();
            range.selectNodeContents(cell);
            return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
          });
          return { scroll: el.scrollWidth, width: el.clientWidth, most: Math.max(...lines) };
        });
        if (!(table.scroll > table.width)) found.push(`notices-wide: the table is ${table.width} px wide and does not scroll`);
        if (table.most > 1) found.push(`notices-wide: a table cell takes ${table.most} lines`);
        await page.getByRole('button', { name: '关闭系统通知' }).click();
        await page.locator('dialog[open]').waitFor({ state: 'detached' });

        await page.getByRole('button', { name: '帮助与设置', exact: true }).click();
        await page.getByRole('button', { name: '查看更新' }).click();
        await page.getByRole('dialog', { name: '维尔莫拉有新版本了' }).waitFor();
        await check(page, 'update-wide');
        await app.context.close();
        expect(found).toEqual([]);
      });

      // Every page's error line, as the failure of the command behind it
      // leaves it: the tinted alert with its text and its link button.
      it('error states: plans, help, invite, notices, a failed action, the update', async () => {
        found.length = 0;
        const fixtures = richFixtures();
        fixtures.update = updateStatus({
          phase: 'error',
          last_checked: 1_797_000_000,
          release: { version: '0.2.0', notes: '· 节点测速更快' },
          error: '更新包校验失败',
        });
        const app = await openThemed(fixtures, size, theme);
        const { page } = app;
        await page.getByRole('button', { name: /^选择节点 / }).first().waitFor();
        const failure = { code: 'LOCAL_ERROR', message: '服务暂时不可用，请稍后重试' };
        await mock(page, (m) => {
          for (const name of ['store_request', 'invite_request', 'desktop_settings', 'fetch_notices', 'refresh']) {
            m.fail(name, { code: 'LOCAL_ERROR', message: '服务暂时不可用，请稍后重试' }, Infinity);
          }
        });
        const alert = () => page.getByRole('alert').filter({ hasText: failure.message }).first();

        await page.getByRole('button', { name: '立即同步流量' }).click();
        await alert().waitFor();
        await check(page, 'home-error');

        await page.getByRole('button', { name: '套餐', exact: true }).click();
        await page.getByRole('button', { name: /前往网站购买或管理订单/ }).waitFor();
        await check(page, 'plans-error');

        await page.getByRole('button', { name: '邀请好友', exact: true }).click();
        await alert().waitFor();
        await check(page, 'invite-error');

        await page.getByRole('button', { name: '帮助与设置', exact: true }).click();
        await page.getByRole('button', { name: '重新读取' }).waitFor();
        await check(page, 'help-error');

        await page.getByRole('button', { name: '系统通知' }).click();
        await page.getByRole('dialog', { name: '系统通知' }).getByRole('alert').first().waitFor();
        await check(page, 'notices-error');
        await page.keyboard.press('Escape');
        await page.locator('dialog[open]').waitFor({ state: 'detached' });

        await page.getByRole('button', { name: '查看更新' }).click();
        await page.getByRole('button', { name: '重试更新' }).waitFor();
        await check(page, 'update-error');
        await app.context.close();
        expect(found).toEqual([]);
      });

      it('signed out: the plans page whose catalogue cannot be read', async () => {
        found.length = 0;
        const app = await openThemed(signedOutFixtures(), size, theme);
        const { page } = app;
        await page.getByRole('button', { name: '账号登录' }).waitFor();
        await mock(page, (m) => m.fail('store_request', { code: 'LOCAL_ERROR', message: '服务暂时不可用，请稍后重试' }, Infinity));
        await page.getByRole('button', { name: '套餐', exact: true }).click();
        await page.getByRole('button', { name: /前往网站购买或管理订单/ }).waitFor();
        await check(page, 'plans-out-error');
        await app.context.close();
        expect(found).toEqual([]);
      });

      it('signed out: home, invite, sign-in dialog', async () => {
        found.length = 0;
        const app = await openThemed(signedOutFixtures(), size, theme);
        const { page } = app;
        await page.getByRole('button', { name: '账号登录' }).waitFor();
        await check(page, 'home-out');
        await page.getByRole('button', { name: '邀请好友', exact: true }).click();
        await page.getByText('登录后，获取你的专属邀请链接').waitFor();
        await check(page, 'invite-out');
        await page.getByRole('button', { name: '登录你的账号' }).click();
        await page.getByRole('dialog').waitFor();
        await check(page, 'login');
        await app.context.close();
        expect(found).toEqual([]);
      });
    });
  }
}
