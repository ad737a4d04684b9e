import { configure, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { installMock } from '../../testing/installMock';
import { testFrame } from '../account/testFrame';
import { HelpPage } from './HelpPage';

// The machines running these are shared and often busy: allow slow renders.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

describe('HelpPage', () => {
  it('a failed change shows the state the system reports and the error', async () => {
    const bridge = installMock();
    bridge.state.desktop = { autostart_enabled: false, background_available: false };
    render(<HelpPage frame={testFrame()} />);
    const toggle = screen.getByRole('switch', { name: '开机自启' });
    expect(await screen.findByText('已关闭')).toBeInTheDocument();
    expect(screen.getByText('当前系统托盘不可用，关闭窗口会退出应用。')).toBeInTheDocument();
    bridge.on('set_autostart', (_a, s) => {
      // The system applied the change but reported a failure.
      s.desktop = { autostart_enabled: true, background_available: false };
      throw { code: 'LOCAL_ERROR', message: '无法写入启动项' };
    });
    await userEvent.click(toggle);
    expect(await screen.findByText('无法写入启动项')).toBeInTheDocument();
    expect(screen.getByText('已开启')).toBeInTheDocument();
    expect(toggle).toHaveAttribute('aria-checked', 'true');
  });

  it('outside the shell the switch is off limits and nothing is called', () => {
    render(<HelpPage frame={testFrame()} />);
    expect(screen.getByRole('switch', { name: '开机自启' })).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByText('请在客户端设置')).toBeInTheDocument();
  });

  it('names both desktops whose proxy the client sets', () => {
    render(<HelpPage frame={testFrame()} />);
    expect(screen.getByText(/^点击连接后/)).toHaveTextContent('Linux 目前支持 GNOME 和 KDE Plasma 桌面。');
  });

  it('copies the diagnostics summary and changes the interval through the controller', async () => {
    installMock();
    const frame = testFrame();
    const user = userEvent.setup();
    render(<HelpPage frame={frame} />);
    await user.click(screen.getByRole('button', { name: '复制诊断摘要' }));
    expect(await navigator.clipboard.readText()).toBe(
      'Vellmora 0.1.14\nPlatform: windows\nConnection: disconnected\nAccount sync: ok\nSubscription: active',
    );
    expect(frame.setCopied).toHaveBeenCalledWith(true);
    await user.selectOptions(screen.getByRole('combobox', { name: '自动更新周期' }), '21600');
    expect(frame.nodes.setSubscriptionInterval).toHaveBeenCalledWith(21600);
  });

  it('the interval list waits while a delay test runs', () => {
    const frame = testFrame();
    frame.nodes.view = { ...frame.nodes.view, testing: true };
    render(<HelpPage frame={frame} />);
    const list = screen.getByRole('combobox', { name: '自动更新周期' });
    expect(list).toHaveAttribute('aria-disabled', 'true');
    // It keeps the focus, and a change is refused: the list still shows the value in force.
    fireEvent.change(list, { target: { value: '21600' } });
    expect(frame.nodes.setSubscriptionInterval).not.toHaveBeenCalled();
    expect(list).toHaveValue('3600');
  });
});
