import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { connectedSnapshot, nodesSnapshot, routingStatus, signedInSnapshot, signedOutSnapshot } from '../../testing/fixtures';
import { makeFrame } from '../../testing/frame';
import { Announcer } from '../../app/Announcer';
import { HomePage } from './HomePage';

const panel = () => within(screen.getByRole('region', { name: '首页节点列表' }));

describe('HomePage', () => {
  it('shows the status card only for warm tones, with its plans button', () => {
    const expired = signedInSnapshot({ subscription: { status: 'expired' } });
    const frame = makeFrame({ view: expired });
    render(<HomePage frame={frame} />);
    expect(screen.getByText('套餐已到期')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '查看套餐' }));
    expect(frame.openPage).toHaveBeenCalledWith('plans');
    expect(screen.getByRole('button', { name: '一键连接' })).toHaveAttribute('aria-disabled', 'true');
  });

  it('says a warning card through the standing live region, since the card arrives with its words', () => {
    render(
      <>
        <Announcer />
        <HomePage frame={makeFrame({ view: signedInSnapshot({ subscription: { status: 'expired' } }) })} />
      </>,
    );
    expect(screen.getByRole('status')).toHaveTextContent('套餐已到期 连接已暂停。续费后会自动同步权益，再点击连接即可。');
    expect(document.querySelector('.status-card')).not.toHaveAttribute('aria-live');
  });

  it('hides a good card and offers restore on a locked login', () => {
    const { unmount } = render(<HomePage frame={makeFrame({ view: signedInSnapshot() })} />);
    expect(screen.queryByText('准备好了，随时出发')).not.toBeInTheDocument();
    unmount();
    const frame = makeFrame({ view: { ...signedOutSnapshot(), session_needs_unlock: true, connection_error: '系统代理恢复失败' } });
    render(<HomePage frame={frame} />);
    expect(screen.getByText('系统代理需要恢复')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '恢复登录' }));
    expect(frame.runAction).toHaveBeenCalledWith('restore_session');
  });

  it('runs the register button with registration and the connect button by state', () => {
    const frame = makeFrame({ view: signedOutSnapshot() });
    render(<HomePage frame={frame} />);
    fireEvent.click(screen.getByRole('button', { name: '注册账号' }));
    fireEvent.click(screen.getByRole('button', { name: '账号登录' }));
    expect(frame.runAction).toHaveBeenNthCalledWith(1, 'begin_browser_login', { registration: true });
    expect(frame.runAction).toHaveBeenNthCalledWith(2, 'begin_browser_login');
    expect(panel().getByRole('heading', { name: '登录，开启下一段旅程' })).toBeInTheDocument();
  });

  it('counts finished delay probes while testing: 3 of 10 pending reads 7/10', () => {
    const delays = Object.fromEntries(
      Array.from({ length: 10 }, (_, i) => [`节点 ${i}`, i < 3 ? { status: 'pending', ms: null } : { status: 'ok', ms: 50 }]),
    );
    const frame = makeFrame({ view: connectedSnapshot() }, { view: nodesSnapshot({ testing: true, delays }) }, { view: routingStatus() });
    render(<HomePage frame={frame} />);
    expect(panel().getByRole('button', { name: '测速中 7/10' })).toHaveAttribute('aria-disabled', 'true');
    expect(panel().getByRole('button', { name: '更新订阅' })).toHaveAttribute('aria-disabled', 'true');
  });

  it('marks the pending pick first and shows the switching line', () => {
    const frame = makeFrame(
      { view: connectedSnapshot(), action: 'select_and_connect' },
      { view: nodesSnapshot(), pending: { group: '节点选择', name: '香港 01' } },
      { view: routingStatus() },
    );
    render(<HomePage frame={frame} />);
    const node = panel().getByRole('button', { name: '选择节点 香港 01' });
    expect(node).toHaveClass('pending');
    expect(node).not.toHaveClass('selected');
    expect(node).toHaveAttribute('aria-disabled', 'true');
    expect(panel().getByText('正在切换 香港 01…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '正在切换节点' })).toHaveAttribute('aria-disabled', 'true');
  });

  it('lists only GLOBAL in global mode; direct mode lists none and disables search', () => {
    const global = makeFrame({ view: signedInSnapshot() }, { view: nodesSnapshot() }, { view: routingStatus({ settings: { mode: 'global', rules: [], global_target: null } }) });
    const { unmount } = render(<HomePage frame={global} />);
    expect(panel().getByRole('heading', { name: '全局节点' })).toBeInTheDocument();
    expect(panel().getByRole('button', { name: '选择节点 自动选择' })).toBeInTheDocument();
    expect(panel().queryByRole('combobox', { name: '选择分流组' })).not.toBeInTheDocument();
    unmount();
    const direct = makeFrame({ view: connectedSnapshot() }, { view: nodesSnapshot() }, { view: routingStatus({ settings: { mode: 'direct', rules: [], global_target: null } }) });
    render(<HomePage frame={direct} />);
    expect(panel().getByText('不经过节点')).toBeInTheDocument();
    expect(panel().getByRole('searchbox', { name: '搜索节点' })).toBeDisabled();
    expect(panel().getByText('直连模式 · 自定义规则暂不生效')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /^查看首页节点列表/ })).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByRole('region', { name: '我的连接' }).querySelector('.hero-heading')).toHaveTextContent('直连模式');
  });

  it('filters by search and region, and "清除筛选" brings the list back', () => {
    render(<HomePage frame={makeFrame({}, { view: nodesSnapshot() }, { view: routingStatus() })} />);
    fireEvent.change(panel().getByRole('searchbox', { name: '搜索节点' }), { target: { value: 'GERMANY' } });
    expect(panel().getAllByRole('button', { name: /^选择节点 / })).toHaveLength(1);
    fireEvent.click(panel().getByRole('button', { name: '亚洲' }));
    expect(panel().getByText('没有找到匹配节点')).toBeInTheDocument();
    fireEvent.click(panel().getByRole('button', { name: '清除筛选' }));
    expect(panel().getAllByRole('button', { name: /^选择节点 / })).toHaveLength(10);
  });

  it('shows traffic, its bar marked low at 90 %, and the sync time', () => {
    const view = signedInSnapshot({ subscription: { status: 'active', traffic: { used_bytes: 95, total_bytes: 100, remaining_bytes: 5 } } });
    render(<HomePage frame={makeFrame({ view })} />);
    const bar = screen.getByRole('progressbar', { name: '本期流量已使用' });
    expect(bar).toHaveAttribute('value', '95');
    expect(bar).toHaveClass('low');
    expect(screen.getByText('本期流量快用完了')).toBeInTheDocument();
    expect(screen.getByText(/^同步于 \d{2}:\d{2}$/)).toBeInTheDocument();
  });

  it('shows the nodes error once, not twice when it equals the subscription error', () => {
    const frame = makeFrame({}, { view: nodesSnapshot({ routes: [], error: '订阅下载失败' }), subscriptionError: '订阅下载失败' }, { view: routingStatus() });
    render(<HomePage frame={frame} />);
    expect(panel().getByRole('heading', { name: '节点暂时未加载' })).toBeInTheDocument();
    expect(panel().getAllByText('订阅下载失败')).toHaveLength(1);
    expect(panel().getByText('节点会自动同步，也可以点击下方“更新订阅”。')).toBeInTheDocument();
  });

  it('names a long node in full as the title of the hero heading and of the current-node card', () => {
    const long = '🇺🇸 美国 圣何塞 02 · IPLC 高速专线 · 原生解锁';
    const routes = [{ group: '节点选择', selected: long, choices: ['香港 01', long] }];
    render(<HomePage frame={makeFrame({ view: connectedSnapshot() }, { view: nodesSnapshot({ routes }) }, { view: routingStatus() })} />);
    const heading = screen.getByRole('heading', { name: long });
    expect(heading.querySelector('.hero-node')).toHaveAttribute('title', long);
    expect(heading.querySelector('.hero-node')).toHaveClass('long');
    // Named once: the title is not read again as the heading's description.
    expect(heading).toHaveAccessibleDescription('');
    expect(screen.getByRole('button', { name: /^查看首页节点列表/ }).querySelector('strong')).toHaveAttribute('title', long);
    expect(panel().getByRole('button', { name: `选择节点 ${long}` }).querySelector('.node-name')).toHaveAttribute('title', long);
  });
});
