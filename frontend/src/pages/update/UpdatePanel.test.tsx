import { configure, act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appears } from '../../testing/appears';
import { installMock } from '../../testing/installMock';
import { updateStatus } from '../../testing/fixtures';
import { UpdatePanel } from './UpdatePanel';

// The machines running these are shared and often busy: allow slow renders.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  vi.useRealTimers();
});

const available = updateStatus({ phase: 'available', prompt: true, release: { version: '0.2.0', notes: '<b>修复</b> 若干问题' } });

describe('UpdatePanel', () => {
  it('switches to progress at once on install and follows the 500 ms poll', async () => {
    const bridge = installMock();
    bridge.state.update = available;
    bridge.hold('install_update');
    render(<UpdatePanel version="0.1.14" settings={false} blocked={false} />);
    expect(await appears(() => screen.queryByRole('heading', { name: '维尔莫拉有新版本了' }))).toBeInTheDocument();
    expect(screen.getByText('v0.1.14 → v0.2.0')).toBeInTheDocument();
    // Release notes are text, never markup.
    expect(screen.getByText('<b>修复</b> 若干问题')).toBeInTheDocument();

    vi.useFakeTimers({ shouldAdvanceTime: true });
    await userEvent.click(screen.getByRole('button', { name: '更新并重启' }));
    expect(screen.getByRole('heading', { name: '正在更新维尔莫拉' })).toBeInTheDocument();
    expect(screen.getByText('正在下载并校验更新…')).toBeInTheDocument();
    expect(screen.getByRole('progressbar', { name: '更新下载进度' })).not.toHaveAttribute('value');
    expect(screen.queryByRole('button', { name: '稍后更新' })).toBeNull();

    bridge.state.update = { ...available, phase: 'downloading', downloaded: 512, total: 1024 };
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByText('正在下载并校验更新 · 50%')).toBeInTheDocument();
    expect(screen.getByRole('progressbar', { name: '更新下载进度' })).toHaveAttribute('value', '50');

    // Escape does nothing while the update runs.
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(bridge.count('dismiss_update')).toBe(0);

    bridge.state.update = { ...available, phase: 'installing' };
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByText('正在安装，请保持应用打开…')).toBeInTheDocument();
  });

  it('a failed install shows the message and offers a retry', async () => {
    const bridge = installMock();
    bridge.state.update = available;
    // As on the native side, the failure is also what later status polls report.
    bridge.on('install_update', (_args, state) => {
      state.update = { ...available, phase: 'error', error: '更新包校验失败' };
      throw { code: 'UPDATE_ERROR', message: '更新包校验失败' };
    });
    render(<UpdatePanel version="0.1.14" settings={false} blocked={false} />);
    await userEvent.click(await appears(() => screen.queryByRole('button', { name: '更新并重启' })));
    expect(await appears(() => screen.queryByRole('alert'))).toHaveTextContent('更新包校验失败');
    // The progress that held the focus is gone: the focus is on the retry.
    expect(screen.getByRole('button', { name: '重试更新' })).toHaveFocus();
  });

  it('waits while blocked and Escape postpones', async () => {
    const bridge = installMock();
    bridge.state.update = available;
    const { rerender } = render(<UpdatePanel version="0.1.14" settings={false} blocked />);
    await act(async () => undefined);
    await act(async () => undefined);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<UpdatePanel version="0.1.14" settings={false} blocked={false} />);
    const dialog = await appears(() => screen.queryByRole('dialog'));
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await act(async () => undefined);
    expect(bridge.count('dismiss_update')).toBe(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the section on the help page with the last check', async () => {
    const bridge = installMock();
    bridge.state.update = updateStatus({ phase: 'current', last_checked: 1_797_000_000 });
    render(<UpdatePanel version="0.1.14" settings blocked={false} />);
    const section = screen.getByRole('region', { name: '应用更新' });
    expect(await appears(() => screen.queryByText('已是最新版本'))).toBeInTheDocument();
    expect(section).toHaveTextContent('每 6 小时自动检查，安装前需要你确认。 上次检查：');
    await userEvent.click(screen.getByRole('button', { name: '立即检查' }));
    expect(bridge.count('check_updates')).toBe(1);
  });

  it('in preview it never polls and the check is disabled', () => {
    render(<UpdatePanel version="0.1.14" settings blocked={false} />);
    expect(screen.getByRole('button', { name: '立即检查' })).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByText('会在后台自动检查新版本')).toBeInTheDocument();
  });
});
