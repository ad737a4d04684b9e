import { describe, expect, it } from 'vitest';
import { diagnosticsText } from './diagnostics';

describe('diagnosticsText', () => {
  const signedOut = { version: '0.1.14', platform: 'windows', connection: 'disconnected', sync_error: null, synced_at: null, subscription: null };

  it.each([
    ['signed out in the shell', signedOut, 'Vellmora 0.1.14\nPlatform: windows\nConnection: disconnected\nAccount sync: pending\nSubscription: unknown'],
    ['preview', { ...signedOut, platform: '' }, 'Vellmora 0.1.14\nPlatform: browser-preview\nConnection: disconnected\nAccount sync: pending\nSubscription: unknown'],
    ['synced and active', { ...signedOut, connection: 'connected', synced_at: 1700000000, subscription: { status: 'active' } },
      'Vellmora 0.1.14\nPlatform: windows\nConnection: connected\nAccount sync: ok\nSubscription: active'],
    ['sync failed wins over an old sync', { ...signedOut, synced_at: 1700000000, sync_error: '网络不可用', subscription: { status: 'expired' } },
      'Vellmora 0.1.14\nPlatform: windows\nConnection: disconnected\nAccount sync: failed\nSubscription: expired'],
  ])('%s', (_name, view, text) => {
    expect(diagnosticsText(view)).toBe(text);
  });

  it('leaves out the account, the e-mail and anything else in the snapshot', () => {
    const view = { ...signedOut, profile: { email: 'me@example.com', name: 'Me' }, subscription: { status: 'active', subscribe_url: 'https://secret' } };
    const text = diagnosticsText(view);
    expect(text).not.toMatch(/example\.com|secret|Me\b/);
    expect(text.split('\n')).toHaveLength(5);
  });
});
