import { act, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { connectedSnapshot, signedInFixtures, signedInSnapshot } from './testing/fixtures';
import { installMock } from './testing/installMock';

const advance = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('App frame', () => {
  it('polls the snapshot every 2 s and never starts a second one while one is out', async () => {
    const bridge = installMock();
    render(<App />);
    await advance(0);
    expect(bridge.count('snapshot')).toBe(1);
    await advance(2000);
    expect(bridge.count('snapshot')).toBe(2);
    bridge.hold('snapshot');
    await advance(2000);
    await advance(6000);
    expect(bridge.count('snapshot')).toBe(3);
    await act(async () => {
      bridge.unhold('snapshot');
      bridge.release('snapshot');
    });
    await advance(2000);
    expect(bridge.count('snapshot')).toBe(4);
  });

  it('drops a snapshot answer that straddles an action, so connect wins', async () => {
    const bridge = installMock();
    render(<App />);
    await advance(0);
    bridge.hold('snapshot');
    await advance(2000); // a poll is out with the old, disconnected state
    expect(bridge.held).toHaveLength(1);
    const stale = signedInSnapshot();
    await act(async () => {
      screen.getByRole('button', { name: '一键连接' }).click();
    });
    await advance(0);
    expect(screen.getByRole('button', { name: '断开连接' })).toBeInTheDocument();
    await act(async () => {
      bridge.release('snapshot', stale);
    });
    expect(screen.getByRole('button', { name: '断开连接' })).toBeInTheDocument();
    expect(bridge.callsOf('connect')).toHaveLength(1);
  });

  it('says connection changes and node picks through one polite region that is there from the start', async () => {
    installMock();
    render(<App />);
    await advance(0);
    const region = screen.getByRole('status');
    expect(region).toHaveAttribute('aria-live', 'polite');
    // Nothing is said for the state the window opens in.
    expect(region).toHaveTextContent('');

    const said: string[] = [];
    const children: Array<Element | null> = [];
    const listen = async (press: () => void) => {
      await act(async () => press());
      await advance(0);
      // The same region, never one put in with its words; each announcement
      // a new child of it (what WebKitGTK reports to assistive technology).
      expect(screen.getByRole('status')).toBe(region);
      expect(region.children).toHaveLength(1);
      expect(children).not.toContain(region.firstElementChild);
      children.push(region.firstElementChild);
      said.push(region.textContent ?? '');
    };
    await listen(() => screen.getByRole('button', { name: '一键连接' }).click());
    await listen(() => screen.getByRole('button', { name: '选择节点 日本 东京 01' }).click());
    await listen(() => screen.getByRole('button', { name: '选择节点 日本 东京 01' }).click());
    await listen(() => screen.getByRole('button', { name: '断开连接' }).click());
    expect(said).toEqual(['已连接', '日本 东京 01 当前节点', '日本 东京 01 当前节点', '未连接']);

    // What was said on a page goes when the user leaves it.
    await act(async () => screen.getByRole('button', { name: /帮助/ }).click());
    expect(region).toHaveTextContent('');
  });

  it('says the end of a delay test once, as a summary', async () => {
    const bridge = installMock();
    bridge.state.delayStep = 100;
    render(<App />);
    await advance(0);
    const region = screen.getByRole('status');
    await act(async () => screen.getByRole('button', { name: '一键测速' }).click());
    await advance(0);
    expect(region).toHaveTextContent('');
    const all = Object.keys(bridge.state.nodes.delays).length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1300);
    });
    expect(screen.getByRole('button', { name: '一键测速' })).toBeEnabled();
    expect(region).toHaveTextContent('测速完成，' + all + '/' + all + ' 个节点可用');
  });

  it('drops a second action while one runs, without an error', async () => {
    const bridge = installMock();
    bridge.state.snapshot = connectedSnapshot();
    render(<App />);
    await advance(0);
    bridge.hold('check_connection');
    await act(async () => {
      screen.getByRole('button', { name: /连接检测/ }).click();
    });
    expect(screen.getByRole('button', { name: /正在检测/ })).toHaveAttribute('aria-disabled', 'true');
    await act(async () => {
      screen.getByRole('button', { name: '立即同步流量' }).click();
    });
    expect(bridge.count('refresh')).toBe(0);
    await advance(4000);
    expect(bridge.count('snapshot')).toBe(1); // polls pause while the action runs
    await act(async () => {
      bridge.release('check_connection');
    });
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('shows a failure in the inline error line until closed; a plain text failure gets the fallback', async () => {
    const bridge = installMock();
    bridge.fail('connect', 'invalid args for command connect');
    render(<App />);
    await advance(0);
    await act(async () => {
      screen.getByRole('button', { name: '一键连接' }).click();
    });
    await advance(0);
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('操作没有完成，请稍后重试');
    await advance(2000); // a successful poll leaves it in place
    expect(screen.getByRole('alert')).toBeInTheDocument();
    await act(async () => {
      within(alert).getByRole('button', { name: '关闭提示' }).click();
    });
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('after a failed pick refreshes the nodes and the snapshot', async () => {
    const bridge = installMock();
    bridge.fail('select_and_connect', { code: 'LOCAL_ERROR', message: '节点已变更，请等待列表刷新' });
    render(<App />);
    await advance(0);
    const snapshots = bridge.count('snapshot');
    const nodes = bridge.count('nodes_snapshot');
    await act(async () => {
      screen.getByRole('button', { name: '选择节点 日本 东京 01' }).click();
    });
    await advance(0);
    expect(bridge.callsOf('select_and_connect')[0].args).toEqual({ group: '节点选择', name: '日本 东京 01' });
    expect(screen.getByText('节点已变更，请等待列表刷新')).toBeInTheDocument();
    expect(bridge.count('snapshot')).toBe(snapshots + 1);
    expect(bridge.count('nodes_snapshot')).toBeGreaterThan(nodes);
  });

  it.each([
    ['dark', 'dark'],
    ['Dark', 'light'],
    ['dark ', 'light'],
    [null, 'light'],
  ])('stored theme %j gives %s, and a flip is stored', async (stored, theme) => {
    installMock(signedInFixtures());
    if (stored !== null) localStorage.setItem('vellmora-theme', stored);
    render(<App />);
    expect(document.documentElement.dataset.theme).toBe(theme);
    expect(localStorage.getItem('vellmora-theme')).toBe(theme);
    const label = theme === 'dark' ? '切换浅色主题' : '切换深色主题';
    await act(async () => {
      screen.getByRole('button', { name: label }).click();
    });
    const flipped = theme === 'dark' ? 'light' : 'dark';
    expect(document.documentElement.dataset.theme).toBe(flipped);
    expect(localStorage.getItem('vellmora-theme')).toBe(flipped);
  });

  it('switches pages from the navigation and the brand link, marking the current one', async () => {
    installMock();
    const { container } = render(<App />);
    await advance(0);
    const nav = screen.getByRole('navigation', { name: '主导航' });
    expect(within(nav).getByRole('button', { name: '首页' })).toHaveAttribute('aria-current', 'page');
    expect(container.querySelector('main')).toHaveClass('home-main');
    await act(async () => {
      within(nav).getByRole('button', { name: '帮助与设置' }).click();
    });
    expect(within(nav).getByRole('button', { name: '帮助与设置' })).toHaveAttribute('aria-current', 'page');
    expect(within(nav).getByRole('button', { name: '首页' })).not.toHaveAttribute('aria-current');
    expect(container.querySelector('main')).toHaveClass('page-main');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('帮助与设置');
    await act(async () => {
      screen.getByRole('button', { name: '维尔莫拉首页' }).click();
    });
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('首页');
  });

  it('labels a pre-release version', async () => {
    const bridge = installMock();
    bridge.state.snapshot.version = '0.2.0-beta.1';
    render(<App />);
    await advance(0);
    expect(screen.getByText('v0.2.0-beta.1 预览版')).toBeInTheDocument();
  });
});
