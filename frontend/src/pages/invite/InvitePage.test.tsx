import { configure, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { NAVIGATION_HOST } from '../../api/links';
import { installMock } from '../../testing/installMock';
import { testFrame } from '../account/testFrame';
import { InvitePage } from './InvitePage';

// The machines running these are shared and often busy: allow slow renders.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

vi.mock('qrcode', () => ({
  default: { toDataURL: vi.fn(async (text: string) => 'data:image/png;base64,' + btoa(text)) },
}));

const rules = { can_generate: true, registration_open: true, reusable: true, generation_limit: 5, commission_rates: [20, 10] };
const index = (codes: string[], over: object = {}) => ({
  codes: codes.map((code, i) => ({ code, created_at: 1_797_000_000 + i, visits: i })),
  stats: { registered: 3, total_commission: 1200, pending_commission: 300, available_commission: 900 },
  rules: { ...rules, ...over },
});
const link = (code: string) => `https://${NAVIGATION_HOST}/?invite=` + encodeURIComponent(code);

describe('InvitePage', () => {
  it('selects a generated code even when the service lists it last', async () => {
    const bridge = installMock();
    bridge.state['invite:index'] = index(['AAA']);
    bridge.state['invite:details'] = { items: [], page: 1, page_size: 10, total: 0 };
    bridge.state['invite:generate'] = index(['AAA', 'B&B']);
    render(<InvitePage frame={testFrame()} />);
    expect(await screen.findByRole('textbox', { name: '邀请链接' })).toHaveValue(link('AAA'));
    expect(screen.getByText('分级佣金比例 1级 20% · 2级 10%')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: /生成邀请码/ }));
    expect(await screen.findByDisplayValue(link('B&B'))).toBeInTheDocument();
    expect(link('B&B')).toContain('?invite=B%26B');
    expect(screen.getByRole('img', { name: '邀请注册链接二维码' }).getAttribute('src')).toBe('data:image/png;base64,' + btoa(link('B&B')));
  });

  it('a failed generate lists the codes again before its error', async () => {
    const bridge = installMock();
    bridge.state['invite:index'] = index(['AAA']);
    bridge.state['invite:details'] = { items: [], page: 1, page_size: 10, total: 0 };
    render(<InvitePage frame={testFrame()} />);
    await screen.findByRole('textbox', { name: '邀请链接' });
    bridge.fail('invite_request', { code: 'INVITE_ERROR', message: '生成失败' });
    bridge.state['invite:index'] = index(['AAA', 'NEW']);
    await userEvent.click(screen.getByRole('button', { name: /生成邀请码/ }));
    expect(await screen.findByText('生成失败。请先查看已有邀请码，再决定是否重新生成。')).toBeInTheDocument();
    expect(screen.getByRole('radio', { name: /NEW/ })).toBeInTheDocument();
  });

  it('copies the link, and disables copying while registration is closed', async () => {
    const bridge = installMock();
    bridge.state['invite:index'] = index(['AAA']);
    bridge.state['invite:details'] = { items: [], page: 1, page_size: 10, total: 0 };
    const user = userEvent.setup();
    render(<InvitePage frame={testFrame()} />);
    await user.click(await screen.findByRole('button', { name: /复制邀请链接/ }));
    expect(await screen.findByText('邀请链接已复制，可以发给朋友了。')).toBeInTheDocument();
    expect(await navigator.clipboard.readText()).toBe(link('AAA'));

    bridge.state['invite:index'] = index(['AAA'], { registration_open: false, can_generate: false });
    await user.click(screen.getByRole('button', { name: /^刷新$/ }));
    expect(await screen.findByText('网站暂未开放注册，请等恢复后再邀请好友。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /复制邀请链接/ })).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByText('已邀请注册')).toBeInTheDocument();
  });

  it('pages the commission history', async () => {
    const bridge = installMock();
    bridge.state['invite:index'] = index(['AAA']);
    bridge.on('invite_request', (a, s) => {
      if (a.action !== 'details') return s['invite:' + String(a.action)];
      const page = Number(a.page);
      return { items: [{ id: page, created_at: 1_797_000_000, order_amount: 10000, commission: 2000 }], page, page_size: 10, total: 25 };
    });
    render(<InvitePage frame={testFrame()} />);
    const pager = await screen.findByRole('navigation', { name: '佣金明细分页' });
    expect(within(pager).getByText('第 1 / 3 页')).toBeInTheDocument();
    expect(within(pager).getByRole('button', { name: /上一页/ })).toHaveAttribute('aria-disabled', 'true');
    await userEvent.click(within(pager).getByRole('button', { name: /下一页/ }));
    await userEvent.click(await screen.findByRole('button', { name: /下一页/ }));
    expect(await screen.findByText('第 3 / 3 页')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /下一页/ })).toHaveAttribute('aria-disabled', 'true');
  });
});
