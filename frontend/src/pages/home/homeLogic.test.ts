import { describe, expect, it } from 'vitest';
import type { AppSnapshot } from '../../api/types';
import { connectedSnapshot, signedInSnapshot, signedOutSnapshot } from '../../testing/fixtures';
import {
  connectCommand,
  connectEligible,
  connectText,
  connectionLabel,
  currentGroup,
  groupsShown,
  matchingChoices,
  regionOf,
  statusCard,
  statusCardEnd,
  usagePercent,
} from './homeLogic';

const GB = 1_073_741_824;
const withPlan = (status: string, extra: Partial<AppSnapshot> = {}) =>
  signedInSnapshot({ subscription: { ...signedInSnapshot().subscription, status }, ...extra });
const withUsage = (used: number, total: number, extra: Partial<AppSnapshot> = {}) =>
  signedInSnapshot({ subscription: { status: 'active', traffic: { used_bytes: used, total_bytes: total, remaining_bytes: total - used } }, ...extra });

describe('statusCard', () => {
  const cases: Array<[string, AppSnapshot, string, string, string?]> = [
    ['signed out, proxy error beats unlock', { ...signedOutSnapshot(), connection_error: '代理恢复失败', session_needs_unlock: true }, 'warning', '系统代理需要恢复', '代理恢复失败'],
    ['signed out, needs unlock', { ...signedOutSnapshot(), session_needs_unlock: true, sync_error: 'x' }, 'warning', '登录记录等待授权', '点击“恢复登录”允许访问系统凭据库，或通过浏览器重新登录。'],
    ['signed out, sync error', { ...signedOutSnapshot(), sync_error: '凭据读取失败' }, 'warning', '无法恢复登录', '凭据读取失败'],
    ['signed out', signedOutSnapshot(), 'neutral', '你好，欢迎来到维尔莫拉', '登录账号，流量、套餐和连接状态都在这里。'],
    ['sync error beats an expired plan', withPlan('expired', { sync_error: '网络错误' }), 'warning', '暂时无法同步账号'],
    ['no subscription yet', signedInSnapshot({ subscription: null }), 'neutral', '正在同步账号', '请稍候，正在读取套餐与流量。'],
    ['traffic exhausted', withPlan('traffic_exhausted'), 'danger', '本期流量已用完'],
    ['expired', withPlan('expired'), 'danger', '套餐已到期', '连接已暂停。续费后会自动同步权益，再点击连接即可。'],
    ['no plan', withPlan('no_plan'), 'warning', '还没有可用套餐'],
    ['banned', withPlan('banned'), 'danger', '账号已停用', '请联系客服了解详情。'],
    ['unknown status falls through to connection error', withPlan('paused', { connection_error: '线路检测失败' }), 'warning', '连接需要检查', '线路检测失败'],
    ['95 % used while connected', withUsage(95 * GB, 100 * GB, { connection: 'connected' }), 'warning', '本期流量快用完了', '剩余不到 10%，可以提前安排续费。'],
    ['exactly 90 %', withUsage(90, 100), 'warning', '本期流量快用完了'],
    ['connected', connectedSnapshot(), 'good', '已经连接，放轻松一点'],
    ['ready', signedInSnapshot(), 'good', '准备好了，随时出发', '点击连接，维尔莫拉为你打理接下来的连接。'],
  ];
  it.each(cases)('%s', (_name, view, tone, title, text) => {
    const card = statusCard(view);
    expect(card.tone).toBe(tone);
    expect(card.title).toBe(title);
    if (text !== undefined) expect(card.text).toBe(text);
  });

  it.each([
    ['unlock offers restore even signed out with a proxy error', { ...signedOutSnapshot(), session_needs_unlock: true, connection_error: 'x' }, 'restore'],
    ['expired plan offers plans', withPlan('expired'), 'plans'],
    ['95 % used offers plans', withUsage(95, 100), 'plans'],
    ['active plan shows the motto', signedInSnapshot(), 'motto'],
    ['signed out shows the motto', signedOutSnapshot(), 'motto'],
  ] as Array<[string, AppSnapshot, string]>)('card end: %s', (_name, view, end) => {
    expect(statusCardEnd(view)).toBe(end);
  });
});

describe('usagePercent', () => {
  it.each([
    ['no subscription', signedInSnapshot({ subscription: null }), 0],
    ['total 0', withUsage(5, 0), 0],
    ['half', withUsage(50, 100), 50],
    ['over the total clamps', withUsage(150, 100), 100],
    ['negative clamps', withUsage(-5, 100), 0],
    ['numeric texts', signedInSnapshot({ subscription: { status: 'active', traffic: { used_bytes: '25' as unknown as number, total_bytes: '100' as unknown as number } } }), 25],
  ] as Array<[string, AppSnapshot, number]>)('%s', (_name, view, percent) => {
    expect(usagePercent(view)).toBe(percent);
  });
});

describe('connect button', () => {
  it.each([
    ['signed out', signedOutSnapshot(), '', '账号登录', true, 'begin_browser_login'],
    ['signed in', signedInSnapshot(), '', '一键连接', true, 'connect'],
    ['connected', connectedSnapshot(), '', '断开连接', true, 'disconnect'],
    ['expired plan', withPlan('expired'), '', '一键连接', false, 'connect'],
    ['sync error on an active plan', signedInSnapshot({ sync_error: 'x' }), '', '一键连接', false, 'connect'],
    ['connected with an expired plan stays usable', withPlan('expired', { connection: 'connected' }), '', '断开连接', true, 'disconnect'],
    ['picking while connected', connectedSnapshot(), 'select_and_connect', '正在切换节点', true, 'disconnect'],
    ['picking while not connected', signedInSnapshot(), 'select_and_connect', '正在建立连接', true, 'connect'],
    ['connecting', signedInSnapshot(), 'connect', '正在建立连接', true, 'connect'],
    ['disconnecting', connectedSnapshot(), 'disconnect', '正在断开', true, 'disconnect'],
    ['restoring', { ...signedOutSnapshot(), session_needs_unlock: true }, 'restore_session', '正在恢复登录', true, 'begin_browser_login'],
  ] as Array<[string, AppSnapshot, string, string, boolean, string]>)('%s', (_name, view, action, text, eligible, command) => {
    expect(connectText(view, action)).toBe(text);
    expect(connectEligible(view)).toBe(eligible);
    expect(connectCommand(view)).toBe(command);
  });

  it.each([
    ['connected with an error', connectedSnapshot({ connection_error: 'x' }), '', '连接待检查', false],
    ['connected', connectedSnapshot(), '', '已连接', true],
    ['connecting', signedInSnapshot(), 'connect', '正在连接', false],
    ['picking', signedInSnapshot(), 'select_and_connect', '正在连接', false],
    ['idle', signedInSnapshot(), 'refresh', '未连接', false],
  ] as Array<[string, AppSnapshot, string, string, boolean]>)('connection label: %s', (_name, view, action, text, online) => {
    expect(connectionLabel(view, action)).toEqual({ text, online });
  });
});

describe('regionOf', () => {
  it.each([
    ['香港 01', '🇭🇰', '亚洲'],
    ['hong kong premium', '🇭🇰', '亚洲'],
    ['HONG KONG', '🇭🇰', '亚洲'],
    ['🇯🇵 Tokyo', '🇯🇵', '亚洲'],
    ['新加坡-香港 中转', '🇸🇬', '亚洲'],
    ['United States West', '🇺🇸', '美洲'],
    ['加拿大', '🇨🇦', '美洲'],
    ['罗马尼亚 01', '🇷🇴', '欧洲'],
    ['Sydney Australia', '🇦🇺', '其他'],
    ['备用线路', '', '其他'],
  ])('%s', (name, flag, region) => {
    expect(regionOf(name)).toEqual({ flag, region });
  });
});

describe('node groups', () => {
  const routes = [
    { group: '节点选择', selected: 'a', choices: ['香港 01', '日本 01', 'Backup'] },
    { group: 'GLOBAL', selected: '节点选择', choices: ['节点选择', '香港 01'] },
    { group: '自动', selected: null, choices: ['日本 01'] },
  ];
  it('shows groups by mode and only while signed in', () => {
    expect(groupsShown(signedInSnapshot(), 'rule', routes).map((g) => g.group)).toEqual(['节点选择', '自动']);
    expect(groupsShown(signedInSnapshot(), 'global', routes).map((g) => g.group)).toEqual(['GLOBAL']);
    expect(groupsShown(signedInSnapshot(), 'direct', routes)).toEqual([]);
    expect(groupsShown(signedOutSnapshot(), 'rule', routes)).toEqual([]);
  });
  it('falls back to the first shown group when the chosen one is gone', () => {
    const shown = groupsShown(signedInSnapshot(), 'rule', routes);
    expect(currentGroup(shown, '自动')?.group).toBe('自动');
    expect(currentGroup(shown, 'GLOBAL')?.group).toBe('节点选择');
    expect(currentGroup(shown, null)?.group).toBe('节点选择');
  });
  it('filters by trimmed, case-insensitive search and region', () => {
    expect(matchingChoices(routes[0], '  backup ', '全部')).toEqual(['Backup']);
    expect(matchingChoices(routes[0], '', '亚洲')).toEqual(['香港 01', '日本 01']);
    expect(matchingChoices(routes[0], '', '其他')).toEqual(['Backup']);
    expect(matchingChoices(routes[0], '香港', '欧洲')).toEqual([]);
  });
});
