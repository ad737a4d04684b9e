import { configure, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { BrowserLoginState } from '../../api/types';
import { signedOutSnapshot } from '../../testing/fixtures';
import { LoginDialog } from './LoginDialog';
import { testFrame } from './testFrame';

// The machines running these are shared and often busy: allow slow renders.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

const withLogin = (login: BrowserLoginState | null, action = '') =>
  testFrame({ action }, { ...signedOutSnapshot(), browser_login: login });

describe('LoginDialog', () => {
  it('opens only while an attempt exists', () => {
    const { rerender } = render(<LoginDialog frame={withLogin(null)} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<LoginDialog frame={withLogin({ registration: false, phase: 'starting', expires_at: null, error: null })} />);
    expect(screen.getByRole('dialog', { name: '在浏览器中完成登录' })).toBeInTheDocument();
    expect(screen.getByText('正在准备授权页面…')).toBeInTheDocument();
    rerender(<LoginDialog frame={withLogin(null)} />);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a failed registration offers 继续注册, which starts a registration again', async () => {
    const frame = withLogin({ registration: true, phase: 'error', expires_at: null, error: '授权已过期' });
    render(<LoginDialog frame={frame} />);
    expect(screen.getByRole('heading', { name: '登录尚未完成' })).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('授权已过期');
    expect(screen.queryByText('正在等待浏览器授权，五分钟内有效。')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: /继续注册/ }));
    expect(frame.runAction).toHaveBeenCalledWith('begin_browser_login', { registration: true });
  });

  it('Escape cancels the attempt unless an action runs', () => {
    const waiting: BrowserLoginState = { registration: false, phase: 'waiting', expires_at: 1, error: null };
    const frame = withLogin(waiting);
    const { rerender } = render(<LoginDialog frame={frame} />);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(frame.runAction).toHaveBeenCalledWith('cancel_browser_login');
    expect(screen.getByRole('dialog')).toBeInTheDocument();

    const busy = withLogin(waiting, 'cancel_browser_login');
    rerender(<LoginDialog frame={busy} />);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(busy.runAction).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: /重新打开浏览器/ })).toHaveAttribute('aria-disabled', 'true');
  });
});
