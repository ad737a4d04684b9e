import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { callCommand, errorText, inShell } from './bridge';
import type { CommandName } from './commands';
import { NAVIGATION_HOST, RELEASES_PAGE, SERVICE_ORIGIN } from './links';
import { installMock } from '../testing/installMock';

describe('errorText', () => {
  it.each([
    ['an AppError', { code: 'LOCAL_ERROR', message: '节点尚未准备好，请稍后重试' }, '节点尚未准备好，请稍后重试'],
    ['a plain text from the frame', 'missing key seconds for command set_subscription_interval', '操作没有完成，请稍后重试'],
    ['an empty message', { code: 'X', message: '' }, '操作没有完成，请稍后重试'],
    ['a message that is not text', { message: 42 }, '操作没有完成，请稍后重试'],
    ['null', null, '操作没有完成，请稍后重试'],
    ['an Error', new Error('boom'), 'boom'],
  ])('%s', (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('callCommand', () => {
  it('uses the shell bridge when it is installed, looked up on every call', async () => {
    expect(inShell()).toBe(false);
    const bridge = installMock();
    expect(inShell()).toBe(true);
    const reply = await callCommand('snapshot');
    expect(reply).toMatchObject({ logged_in: true });
    expect(bridge.callsOf('snapshot')).toHaveLength(1);
    // A name outside the page's list, as a page built without the type check could send.
    await expect(callCommand('no_such_command' as CommandName)).rejects.toBe('Command no_such_command not found');
  });

  it('answers the preview outside the shell', async () => {
    await expect(callCommand('snapshot')).resolves.toMatchObject({ logged_in: false, version: '0.1.14', platform: '' });
    await expect(callCommand('nodes_snapshot')).resolves.toMatchObject({ revision: 0, routes: [], subscription_interval_seconds: 3600 });
    await expect(callCommand('routing_snapshot')).resolves.toEqual({
      settings: { mode: 'rule', rules: [], global_target: null },
      targets: [],
      ready: false,
      error: null,
    });
    await expect(callCommand('connect')).rejects.toEqual({ message: '这是界面预览，请在维尔莫拉桌面应用内登录和连接。' });
  });

  it('opens the public pages in preview without opener or referrer', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    for (const target of ['plans', 'support', 'navigation', 'releases', 'unknown', '__proto__']) {
      await expect(callCommand('open_link', { target })).resolves.toBeNull();
    }
    expect(open.mock.calls).toEqual([
      [`${SERVICE_ORIGIN}/#/plan`, '_blank', 'noopener,noreferrer'],
      [`${SERVICE_ORIGIN}/#/ticket`, '_blank', 'noopener,noreferrer'],
      [`https://${NAVIGATION_HOST}/`, '_blank', 'noopener,noreferrer'],
      [RELEASES_PAGE, '_blank', 'noopener,noreferrer'],
    ]);
  });

  it('uses the same hosts as the native build settings', () => {
    const path = join(__dirname, '..', '..', '..', 'context', 'build_settings.json');
    if (!existsSync(path)) return;
    const settings = JSON.parse(readFileSync(path, 'utf8'));
    expect([NAVIGATION_HOST, SERVICE_ORIGIN, RELEASES_PAGE]).toEqual([settings.navigation_host, settings.service_default_origin, settings.release_page_url]);
  });
});
