import { describe, expect, it } from 'vitest';
import { createMockBridge } from './mockBridge';
import { signedInFixtures } from './fixtures';

describe('mocked bridge', () => {
  it('refuses missing or mistyped arguments with a plain text, like the shell frame', async () => {
    const bridge = createMockBridge(signedInFixtures());
    const refused: Array<[string, Record<string, unknown>]> = [
      ['set_subscription_interval', { seconds: '3600' }],
      ['set_subscription_interval', { seconds: 1.5 }],
      ['set_subscription_interval', { seconds: -1 }],
      ['set_subscription_interval', {}],
      ['begin_browser_login', { registration: 'yes' }],
      ['select_and_connect', { group: '节点选择' }],
      ['save_routing', { settings: { mode: 'rule' } }],
      ['fetch_notices', { page: 0.5 }],
    ];
    for (const [name, args] of refused) {
      const failure = await bridge.invoke(name, args).catch((e: unknown) => e);
      expect(typeof failure, `${name} ${JSON.stringify(args)}`).toBe('string');
    }
    await expect(bridge.invoke('begin_browser_login', { registration: null })).resolves.toMatchObject({ browser_login: { registration: false } });
    await expect(bridge.invoke('set_subscription_interval', { seconds: 1800, extra: 'ignored' })).resolves.toMatchObject({ subscription_interval_seconds: 1800 });
  });

  it('copies replies, holds and releases answers, and injects both failure shapes', async () => {
    const bridge = createMockBridge(signedInFixtures());
    const first = (await bridge.invoke('snapshot')) as { logged_in: boolean };
    first.logged_in = false;
    await expect(bridge.invoke('snapshot')).resolves.toMatchObject({ logged_in: true });

    bridge.hold('snapshot');
    let settled = false;
    const held = bridge.invoke('snapshot').then((v) => {
      settled = true;
      return v;
    });
    await Promise.resolve();
    expect(settled).toBe(false);
    bridge.state.snapshot.connection = 'connected';
    expect(bridge.release('snapshot')).toBe(1);
    await expect(held).resolves.toMatchObject({ connection: 'connected' });

    bridge.fail('connect', { code: 'LOCAL_ERROR', message: '失败' });
    await expect(bridge.invoke('connect')).rejects.toEqual({ code: 'LOCAL_ERROR', message: '失败' });
    bridge.fail('connect', 'plain', 2);
    await expect(bridge.invoke('connect')).rejects.toBe('plain');
    await expect(bridge.invoke('connect')).rejects.toBe('plain');
    await expect(bridge.invoke('connect')).resolves.toMatchObject({ connection: 'connected' });
    expect(bridge.count('connect')).toBe(4);
  });
});
