import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nodesSnapshot, signedInFixtures } from '../testing/fixtures';
import { installMock } from '../testing/installMock';
import { useNodesController } from './useNodesController';

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});
const advance = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('NodesController', () => {
  it('polls every second, every 300 ms while a test runs, and never overlaps', async () => {
    const bridge = installMock();
    bridge.state.delayStep = 1;
    const { result } = renderHook(() => useNodesController());
    await flush();
    expect(result.current.ready).toBe(true);
    expect(bridge.count('nodes_snapshot')).toBe(1);
    await advance(999);
    expect(bridge.count('nodes_snapshot')).toBe(1);
    await advance(1);
    expect(bridge.count('nodes_snapshot')).toBe(2);

    await act(async () => {
      await result.current.test();
    });
    expect(result.current.view.testing).toBe(true);
    const before = bridge.count('nodes_snapshot');
    await advance(1000); // the chain was scheduled for 1 s before the test started
    await advance(300);
    expect(bridge.count('nodes_snapshot')).toBe(before + 2);

    // A held answer stops the chain from sending another call.
    bridge.hold('nodes_snapshot');
    await advance(300);
    const held = bridge.count('nodes_snapshot');
    await advance(3000);
    expect(bridge.count('nodes_snapshot')).toBe(held);
    bridge.unhold('nodes_snapshot');
    await act(async () => {
      bridge.release('nodes_snapshot');
    });
    await advance(300);
    expect(bridge.count('nodes_snapshot')).toBe(held + 1);
  });

  it('keeps the newest revision and applies an equal one', async () => {
    const bridge = installMock();
    const { result } = renderHook(() => useNodesController());
    await flush();
    bridge.hold('nodes_snapshot');
    await advance(1000); // a poll is now out, answered later with revision 7
    bridge.on('select_and_connect', () => ({ view: bridge.state.snapshot, nodes: nodesSnapshot({ revision: 8, error: '八' }) }));
    await act(async () => {
      await result.current.select('节点选择', '香港 02 · IPLC');
    });
    expect(result.current.view.revision).toBe(8);
    await act(async () => {
      bridge.release('nodes_snapshot', nodesSnapshot({ revision: 7, error: '七' }));
    });
    expect(result.current.view.error).toBe('八');
    bridge.unhold('nodes_snapshot');
    bridge.reply('nodes_snapshot', nodesSnapshot({ revision: 8, error: '同号' }));
    await advance(1000);
    expect(result.current.view.error).toBe('同号');
  });

  it('polls for what changed after the view shown and takes a change set into it', async () => {
    const bridge = installMock();
    bridge.state.delayStep = 2;
    const { result } = renderHook(() => useNodesController());
    await flush();
    expect(bridge.callsOf('nodes_snapshot')[0].args).toEqual({});
    const routes = result.current.view.routes;
    await act(async () => {
      await result.current.test();
    });
    for (let poll = 0; poll < 3; poll += 1) await advance(300);
    // Each poll asks after the revision the one before brought.
    const asked = bridge.callsOf('nodes_snapshot').slice(-4).map((call) => call.args.since as number);
    expect(asked.every((since, i) => i === 0 || since === asked[i - 1] + 2)).toBe(true);
    // Only delays changed: the routes shown are the very same, and every
    // delay the store holds is the native side's.
    expect(result.current.view.routes).toBe(routes);
    for (const [name, delay] of Object.entries(bridge.state.nodes.delays)) {
      expect(result.current.delays.get(name), name).toEqual(delay);
    }
    const finished = Object.values(bridge.state.nodes.delays).filter((d) => d.status !== 'pending').length;
    expect(result.current.delays.progress()).toEqual({ finished, all: Object.keys(bridge.state.nodes.delays).length });

    // A change set after a revision newer than the one held is not applied.
    const revision = bridge.state.nodes.revision;
    bridge.reply('nodes_snapshot', { ...bridge.state.nodes, revision: revision + 9, since: revision + 5, error: '跳号', delay_changes: {} });
    await advance(300);
    expect(result.current.view.error).toBeNull();
    await advance(300);
    expect(bridge.callsOf('nodes_snapshot').at(-1)!.args).toEqual({ since: revision });
  });

  it('refuses a pick while loading or during another pick', async () => {
    const bridge = installMock();
    bridge.state.nodes.loading = true;
    const { result } = renderHook(() => useNodesController());
    await flush();
    await act(async () => {
      expect(await result.current.select('节点选择', '香港 01')).toBeUndefined();
    });
    expect(bridge.count('select_and_connect')).toBe(0);

    bridge.state.nodes.loading = false;
    bridge.state.nodes.revision += 1;
    await advance(1000);
    bridge.hold('select_and_connect');
    let first: Promise<unknown> | undefined;
    act(() => {
      first = result.current.select('节点选择', '香港 01');
    });
    expect(result.current.pending).toEqual({ group: '节点选择', name: '香港 01' });
    await act(async () => {
      await result.current.select('节点选择', '日本 东京 01');
    });
    expect(bridge.count('select_and_connect')).toBe(1);
    await act(async () => {
      bridge.release('select_and_connect');
      await first;
    });
    expect(result.current.pending).toBeNull();
  });

  it('clears a refresh failure once a later snapshot brings a newer sync and no error', async () => {
    const bridge = installMock();
    const { result } = renderHook(() => useNodesController());
    await flush();
    bridge.fail('refresh_subscription', { code: 'SERVICE_ERROR', message: '订阅下载失败' });
    await act(async () => {
      await result.current.refreshSubscription();
    });
    expect(result.current.subscriptionError).toBe('订阅下载失败');
    await advance(1000);
    expect(result.current.subscriptionError).toBe('订阅下载失败');
    bridge.state.nodes.subscription_synced_at = 1_797_000_500;
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(result.current.subscriptionError).toBe('');
  });

  it('keeps an interval failure until the interval shown changes', async () => {
    const bridge = installMock();
    const { result } = renderHook(() => useNodesController());
    await flush();
    bridge.fail('set_subscription_interval', 'invalid argument seconds');
    await act(async () => {
      await result.current.setSubscriptionInterval(1800);
    });
    expect(result.current.subscriptionError).toBe('操作没有完成，请稍后重试');
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(result.current.subscriptionError).not.toBe('');
    bridge.state.nodes.subscription_interval_seconds = 7200;
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(result.current.subscriptionError).toBe('');
  });

  it('shows "订阅已更新" for 5 s, but not when a newer poll already arrived', async () => {
    const bridge = installMock();
    const { result } = renderHook(() => useNodesController());
    await flush();
    await act(async () => {
      await result.current.refreshSubscription();
    });
    expect(result.current.subscriptionMessage).toBe('订阅已更新');
    await advance(4900);
    expect(result.current.subscriptionMessage).toBe('订阅已更新');
    await advance(200);
    expect(result.current.subscriptionMessage).toBe('');

    bridge.hold('refresh_subscription');
    let refresh: Promise<void> | undefined;
    act(() => {
      refresh = result.current.refreshSubscription();
    });
    const stale = nodesSnapshot({ revision: bridge.state.nodes.revision + 1, subscription_synced_at: 1_797_000_900 });
    bridge.state.nodes.revision += 5;
    await advance(1000);
    await act(async () => {
      bridge.release('refresh_subscription', stale);
      await refresh;
    });
    expect(result.current.subscriptionMessage).toBe('');
  });

  it('turns a failed poll into the controller error and keeps polling', async () => {
    const bridge = installMock(signedInFixtures());
    bridge.fail('nodes_snapshot', { code: 'LOCAL_ERROR', message: '节点读取失败' });
    const { result } = renderHook(() => useNodesController());
    await flush();
    expect(result.current.error).toBe('节点读取失败');
    await advance(1000);
    expect(bridge.count('nodes_snapshot')).toBe(2);
    expect(result.current.ready).toBe(true);
  });

  it('keeps the very same controller state over polls that bring nothing new', async () => {
    const bridge = installMock();
    let renders = 0;
    const { result } = renderHook(() => {
      renders += 1;
      return useNodesController();
    });
    await flush();
    const settled = result.current;
    const count = renders;
    await advance(5000);
    expect(bridge.count('nodes_snapshot')).toBeGreaterThanOrEqual(5);
    expect(result.current).toBe(settled);
    expect(renders).toBe(count);

    // Delay results alone: the controller and its view stay, nothing renders;
    // the store has them, the entries that did not change as they were.
    bridge.state.nodes.delays = { '香港 01': { status: 'ok', ms: 70 }, '日本 东京 01': { status: 'ok', ms: 90 } };
    bridge.state.nodes.revision += 1;
    await advance(1000);
    const store = result.current.delays;
    const first = store.get('日本 东京 01');
    expect(first).toEqual({ status: 'ok', ms: 90 });
    bridge.state.nodes.delays['香港 01'] = { status: 'ok', ms: 71 };
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(result.current).toBe(settled);
    expect(renders).toBe(count);
    expect(store.get('日本 东京 01')).toBe(first);
    expect(store.get('香港 01')).toEqual({ status: 'ok', ms: 71 });

    // Anything else that changes with them gives a new view, keeping the routes.
    bridge.state.nodes.delays['香港 01'] = { status: 'ok', ms: 72 };
    bridge.state.nodes.error = '出错';
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(result.current.view).not.toBe(settled.view);
    expect(result.current.view).toMatchObject({ error: '出错', revision: bridge.state.nodes.revision });
    expect(result.current.view.routes).toBe(settled.view.routes);
    expect(store.get('香港 01')).toEqual({ status: 'ok', ms: 72 });
  });
});
