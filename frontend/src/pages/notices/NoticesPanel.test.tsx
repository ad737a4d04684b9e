import { configure, act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../../api/links';
import { installMock } from '../../testing/installMock';
import { NoticesPanel } from './NoticesPanel';
import { READ_STATE_KEY } from './noticesLogic';

// The machines running these are shared and often busy: allow slow renders.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

const fp = (c: string) => c.repeat(64);
const notice = (id: number, over: object = {}) => ({
  id,
  title: '公告 ' + id,
  content: '正文 ' + id,
  level: 'info',
  image_url: null,
  published_at: '2027-02-28T10:00:00+08:00',
  fingerprint: fp('a'),
  ...over,
});

describe('NoticesPanel', () => {
  it('marks a notice read when opened, stores the mark and clears the bell', async () => {
    const bridge = installMock();
    bridge.state.notices = { items: [notice(12), notice(13, { level: 'critical' })], page: 1, page_size: 20, total: 2 };
    render(<NoticesPanel />);
    const bell = screen.getByRole('button', { name: '系统通知' });
    expect(await screen.findByRole('img', { name: '有未读通知' })).toBeInTheDocument();
    // The tooltip says so, and assistive technology hears it as the bell's description, its name once.
    expect(bell).toHaveAttribute('data-tip', '系统通知 · 有未读通知');
    expect(bell).toHaveAccessibleDescription('有未读通知');
    expect(bell).not.toHaveAttribute('title');

    await userEvent.click(bell);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('共 2 条通知')).toBeInTheDocument();
    expect(within(dialog).getByText('重要通知')).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole('button', { name: /公告 12/ }));
    expect(JSON.parse(window.localStorage.getItem(READ_STATE_KEY) ?? '{}')).toEqual({ 12: fp('a') });
    expect(within(dialog).getByRole('button', { name: /公告 12/ })).toHaveAttribute('aria-expanded', 'true');

    await userEvent.click(within(dialog).getByRole('button', { name: '本页已读' }));
    expect(JSON.parse(window.localStorage.getItem(READ_STATE_KEY) ?? '{}')).toEqual({ 12: fp('a'), 13: fp('a') });
    expect(screen.queryByRole('img', { name: '有未读通知' })).toBeNull();
    expect(bell).toHaveAttribute('data-tip', '系统通知');
    expect(bell).not.toHaveAttribute('aria-describedby');
    expect(within(dialog).getByRole('button', { name: '本页已读' })).toHaveAttribute('aria-disabled', 'true');
  });

  it('keeps marks in memory and warns when they cannot be stored', async () => {
    const bridge = installMock();
    bridge.state.notices = { items: [notice(12)], page: 1, page_size: 20, total: 1 };
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    render(<NoticesPanel />);
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    await userEvent.click(await screen.findByRole('button', { name: /公告 12/ }));
    expect(screen.getByText('已读状态暂时无法保存，重启后可能再次提醒。')).toBeInTheDocument();
    expect(screen.queryByRole('img', { name: '有未读通知' })).toBeNull();
  });

  it('a notice whose text changed is unread again', async () => {
    window.localStorage.setItem(READ_STATE_KEY, JSON.stringify({ 12: fp('b') }));
    const bridge = installMock();
    bridge.state.notices = { items: [notice(12)], page: 1, page_size: 20, total: 1 };
    render(<NoticesPanel />);
    expect(await screen.findByRole('img', { name: '有未读通知' })).toBeInTheDocument();
  });

  it('opens body links through the link check and the native opener only', async () => {
    const bridge = installMock();
    bridge.state.notices = {
      items: [notice(12, { content: '[站内](/#/plan) [邮件](mailto:a@b.example) <a href="javascript:alert(1)">坏</a> [外站](HTTPS://A.example/x)' })],
      page: 1,
      page_size: 20,
      total: 1,
    };
    render(<NoticesPanel />);
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    await userEvent.click(await screen.findByRole('button', { name: /公告 12/ }));
    const region = screen.getByRole('region', { name: '公告 12' });
    for (const name of ['站内', '邮件', '坏', '外站']) await userEvent.click(within(region).getByText(name));
    expect(bridge.callsOf('open_notice_link').map((c) => c.args.url)).toEqual([
      SERVICE_ORIGIN + '/#/plan',
      'https://a.example/x',
    ]);
  });

  it('makes a code block that scrolls a named stop for the keyboard, and only while it scrolls', async () => {
    const bridge = installMock();
    bridge.state.notices = { items: [notice(12, { content: '```\nmixed-port: 7890\n```' })], page: 1, page_size: 20, total: 1 };
    // jsdom lays nothing out: the block holds 900 px of line in 300.
    let wide = 900;
    vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.tagName === 'PRE' ? wide : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.tagName === 'PRE' ? 300 : 0;
    });
    render(<NoticesPanel />);
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    const summary = await screen.findByRole('button', { name: /公告 12/ });
    await userEvent.click(summary);
    const block = screen.getByRole('group', { name: '公告 12' });
    expect(block.tagName).toBe('PRE');
    expect(block).toHaveTextContent('mixed-port: 7890');
    expect(block).toHaveAttribute('tabindex', '0');

    // Opened again where it fits, it is plain text again, out of the Tab order.
    wide = 300;
    await userEvent.click(summary);
    await userEvent.click(summary);
    const fits = screen.getByText('mixed-port: 7890').closest('pre')!;
    expect(fits).not.toHaveAttribute('tabindex');
    expect(fits).not.toHaveAttribute('role');
    expect(fits).not.toHaveAttribute('aria-label');
  });

  it('keeps the last page on a failed refresh and says so', async () => {
    const bridge = installMock();
    bridge.state.notices = { items: [notice(12)], page: 1, page_size: 20, total: 1 };
    render(<NoticesPanel />);
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    await screen.findByRole('button', { name: /公告 12/ });
    bridge.fail('fetch_notices', { code: 'NETWORK', message: '网络不可用' });
    await userEvent.click(screen.getByRole('button', { name: '刷新系统通知' }));
    expect(await screen.findByText('网络不可用；当前显示上次同步的内容。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /公告 12/ })).toBeInTheDocument();
  });

  it('drops an answer for a page the user already left', async () => {
    const bridge = installMock();
    bridge.on('fetch_notices', (a) => ({ items: [notice(Number(a.page) * 100)], page: Number(a.page), page_size: 20, total: 45 }));
    render(<NoticesPanel />);
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    await screen.findByRole('button', { name: /公告 100/ });
    bridge.hold('fetch_notices');
    await userEvent.click(screen.getByRole('button', { name: '下一页通知' }));
    expect(screen.getByText('2 / 3')).toBeInTheDocument();
    // Closing goes back to page 1, which is fetched afresh.
    await userEvent.click(screen.getByRole('button', { name: '关闭系统通知' }));
    const [page2, page1] = bridge.held;
    expect([page2.args.page, page1.args.page]).toEqual([2, 1]);
    await act(async () => page1.release());
    await act(async () => page2.release());
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    bridge.release('fetch_notices');
    expect(await screen.findByRole('button', { name: /公告 100/ })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: /公告 200/ })).toBeNull();
  });

  it('outside the shell it never fetches and says where to look', async () => {
    render(<NoticesPanel />);
    await userEvent.click(screen.getByRole('button', { name: '系统通知' }));
    expect(screen.getByText('请在维尔莫拉客户端查看系统通知。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '刷新系统通知' })).toHaveAttribute('aria-disabled', 'true');
  });
});
