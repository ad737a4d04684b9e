import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useNodesController } from '../../app/useNodesController';
import { useRoutingController } from '../../app/useRoutingController';
import { routingStatus } from '../../testing/fixtures';
import { installMock } from '../../testing/installMock';
import { Announcer } from '../../app/Announcer';
import { MODES } from '../../texts/routing';
import { RoutingPanel } from './RoutingPanel';

function Harness({ ruleGroup }: { ruleGroup?: string }) {
  const nodes = useNodesController();
  const routing = useRoutingController(nodes.refresh);
  return <RoutingPanel controller={routing} disabled={false} ruleGroup={ruleGroup} />;
}

const advance = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const dialog = () => within(document.querySelector('dialog.routing-dialog') as HTMLElement);

describe('RoutingPanel', () => {
  it('switches the mode with the chosen group and refreshes the nodes after the save', async () => {
    const bridge = installMock();
    render(<Harness ruleGroup="自动选择" />);
    await advance(0);
    expect(screen.getByRole('button', { name: '规则' })).toHaveAttribute('aria-pressed', 'true');
    const nodeCalls = bridge.count('nodes_snapshot');
    await act(async () => {
      screen.getByRole('button', { name: '直连' }).click();
    });
    await advance(0);
    const [call] = bridge.callsOf('save_routing');
    expect(call.args).toEqual({ settings: { ...routingStatus().settings, mode: 'direct' }, ruleGroup: '自动选择' });
    expect(bridge.count('nodes_snapshot')).toBe(nodeCalls + 1);
    expect(screen.getByRole('button', { name: '直连' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByText('进入客户端的流量直接访问，不经过代理节点。')).toBeInTheDocument();
  });

  it('drops a poll answer that was under way when a save started', async () => {
    const bridge = installMock();
    render(<Harness />);
    await advance(0);
    bridge.hold('routing_snapshot');
    await advance(2000);
    await act(async () => {
      screen.getByRole('button', { name: '全局' }).click();
    });
    await advance(0);
    await act(async () => {
      bridge.release('routing_snapshot', routingStatus());
    });
    expect(screen.getByRole('button', { name: '全局' })).toHaveAttribute('aria-pressed', 'true');
  });

  it('refuses an invalid rule and sends nothing', async () => {
    const bridge = installMock();
    render(<Harness />);
    await advance(0);
    await act(async () => {
      screen.getByRole('button', { name: /管理规则/ }).click();
    });
    fireEvent.change(dialog().getByLabelText('规则 2 匹配内容'), { target: { value: '10.0.0.0 /8' } });
    await act(async () => {
      dialog().getByRole('button', { name: '保存规则' }).click();
    });
    expect(dialog().getByRole('alert')).toHaveTextContent('第 2 条规则不能包含空格或逗号。');
    expect(bridge.count('save_routing')).toBe(0);
  });

  it('edits, reorders and saves the working copy trimmed, without a rule group', async () => {
    const bridge = installMock();
    render(<Harness ruleGroup="节点选择" />);
    await advance(0);
    await act(async () => {
      screen.getByRole('button', { name: /管理规则/ }).click();
    });
    await act(async () => {
      dialog().getByRole('button', { name: '添加规则' }).click();
    });
    fireEvent.change(dialog().getByLabelText('规则 3 匹配内容'), { target: { value: '  example.net ' } });
    fireEvent.change(dialog().getByLabelText('规则 3 处理方式'), { target: { value: '香港 01' } });
    expect(dialog().getByRole('button', { name: '上移规则 1' })).toBeDisabled();
    expect(dialog().getByRole('button', { name: '下移规则 3' })).toBeDisabled();
    await act(async () => {
      dialog().getByRole('button', { name: '上移规则 3' }).click();
    });
    await act(async () => {
      dialog().getByRole('button', { name: '删除规则 1' }).click();
    });
    await act(async () => {
      dialog().getByRole('button', { name: '保存规则' }).click();
    });
    await advance(0);
    expect(bridge.callsOf('save_routing')[0].args).toEqual({
      settings: {
        mode: 'rule',
        global_target: null,
        rules: [
          { kind: 'DOMAIN-SUFFIX', value: 'example.net', target: '香港 01' },
          { kind: 'IP-CIDR', value: '10.0.0.0/8', target: 'DIRECT' },
        ],
      },
    });
    expect(screen.getByText('分流规则已保存并应用。')).toBeInTheDocument();
  });

  it('says a saved rule list and a confirmed mode politely; a failed save stays an alert', async () => {
    const bridge = installMock();
    render(
      <>
        <Announcer />
        <Harness />
      </>,
    );
    await advance(0);
    const region = screen.getByRole('status');
    await act(async () => {
      screen.getByRole('button', { name: /管理规则/ }).click();
    });
    await act(async () => {
      dialog().getByRole('button', { name: '保存规则' }).click();
    });
    await advance(0);
    expect(region).toHaveTextContent('分流规则已保存并应用。');

    await act(async () => {
      screen.getByRole('button', { name: '全局' }).click();
    });
    await advance(0);
    const global = MODES.find((m) => m.id === 'global')!;
    expect(region).toHaveTextContent(global.label + ' ' + global.description);

    bridge.fail('save_routing', { code: 'x', message: '分流设置保存失败' });
    await act(async () => {
      screen.getByRole('button', { name: '直连' }).click();
    });
    await advance(0);
    expect(screen.getByRole('alert')).toHaveTextContent('分流设置保存失败');
    expect(region).toHaveTextContent(global.label + ' ' + global.description);
    expect(screen.getByRole('status')).toBe(region);
  });

  it('sends an empty list after deleting every rule, and the count disappears', async () => {
    const bridge = installMock();
    render(<Harness />);
    await advance(0);
    expect(screen.getByRole('button', { name: /管理规则/ })).toHaveTextContent('2');
    await act(async () => {
      screen.getByRole('button', { name: /管理规则/ }).click();
    });
    await act(async () => {
      dialog().getByRole('button', { name: '删除规则 2' }).click();
    });
    await act(async () => {
      dialog().getByRole('button', { name: '删除规则 1' }).click();
    });
    expect(dialog().getByText('正在使用套餐规则')).toBeInTheDocument();
    await act(async () => {
      dialog().getByRole('button', { name: '保存规则' }).click();
    });
    await advance(0);
    expect((bridge.callsOf('save_routing')[0].args.settings as { rules: unknown[] }).rules).toEqual([]);
    expect(screen.getByRole('button', { name: /管理规则/ })).toHaveTextContent(/^管理规则$/);
  });

  it('keeps the dialog open with the native message when the save fails', async () => {
    const bridge = installMock();
    bridge.state.routing.settings.rules[0].target = '已下线节点';
    bridge.fail('save_routing', { code: 'LOCAL_ERROR', message: '第 1 条规则的处理方式不可用' });
    render(<Harness />);
    await advance(0);
    await act(async () => {
      screen.getByRole('button', { name: /管理规则/ }).click();
    });
    expect(dialog().getByLabelText('规则 1 处理方式')).toHaveDisplayValue('已下线节点（暂不可用）');
    await act(async () => {
      dialog().getByRole('button', { name: '保存规则' }).click();
    });
    await advance(0);
    expect(dialog().getByRole('alert')).toHaveTextContent('第 1 条规则的处理方式不可用');
    expect(dialog().getByLabelText('规则 1 匹配内容')).toHaveValue('example.com');
  });

  it('shows itself again when the browser closes it during a save, so the failure is seen', async () => {
    const bridge = installMock();
    render(<Harness />);
    await advance(0);
    await act(async () => {
      screen.getByRole('button', { name: /管理规则/ }).click();
    });
    const element = document.querySelector('dialog.routing-dialog') as HTMLDialogElement;
    bridge.hold('save_routing');
    await act(async () => {
      dialog().getByRole('button', { name: '保存规则' }).click();
    });
    // What Chromium does on a repeated Escape: close without asking.
    await act(async () => {
      element.close();
    });
    expect(element.open).toBe(true);
    await act(async () => {
      bridge.held[0].reject({ code: 'LOCAL_ERROR', message: '分流规则暂时无法写入' });
    });
    await advance(0);
    expect(element.open).toBe(true);
    expect(dialog().getByRole('alert')).toHaveTextContent('分流规则暂时无法写入');
  });
});
