import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { RoutingMode } from '../../api/types';
import { nodesSnapshot, routingStatus, signedInSnapshot } from '../../testing/fixtures';
import { makeFrame } from '../../testing/frame';
import { HomePage } from './HomePage';

describe('HomePage routing mode switch', () => {
  it('sends a rule group only once the user picked one in the group picker', () => {
    const save = vi.fn(async () => true);
    const frame = makeFrame({ view: signedInSnapshot() }, { view: nodesSnapshot() }, { view: routingStatus(), save });
    const { rerender } = render(<HomePage frame={frame} />);

    // The first group is listed, but nobody chose it: the native side picks its own.
    fireEvent.click(screen.getByRole('button', { name: '全局' }));
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0]).toEqual([{ ...routingStatus().settings, mode: 'global' }, undefined]);

    fireEvent.change(screen.getByRole('combobox', { name: '选择分流组' }), { target: { value: '自动选择' } });
    rerender(<HomePage frame={frame} />);
    fireEvent.click(screen.getByRole('button', { name: '直连' }));
    expect(save.mock.calls[1]).toEqual([{ ...routingStatus().settings, mode: 'direct' }, '自动选择']);
  });

  it('keeps the same rows through a round of the three modes, direct mode hiding them', () => {
    const nodes = nodesSnapshot();
    const inMode = (mode: RoutingMode) =>
      makeFrame({ view: signedInSnapshot() }, { view: nodes }, { view: routingStatus({ settings: { ...routingStatus().settings, mode } }) });
    const { rerender } = render(<HomePage frame={inMode('rule')} />);
    const panel = () => within(screen.getByRole('region', { name: '首页节点列表' }));
    const rowOf = (name: string) => document.querySelector(`button[aria-label="选择节点 ${name}"]`);
    const before = ['香港 01', '日本 东京 01'].map(rowOf);
    expect(before).not.toContain(null);

    rerender(<HomePage frame={inMode('global')} />);
    expect(['香港 01', '日本 东京 01'].map(rowOf)).toEqual(before);

    rerender(<HomePage frame={inMode('direct')} />);
    expect(panel().getByRole('heading', { name: '当前流量直接访问' })).toBeInTheDocument();
    expect(panel().queryAllByRole('button', { name: /^选择节点 / })).toEqual([]);
    expect(before.every((row) => row!.isConnected)).toBe(true);

    rerender(<HomePage frame={inMode('rule')} />);
    expect(['香港 01', '日本 东京 01'].map(rowOf)).toEqual(before);
    expect(panel().getByRole('button', { name: '选择节点 香港 01' })).toBe(before[0]);
    expect(panel().queryByRole('heading', { name: '当前流量直接访问' })).not.toBeInTheDocument();
  });
});
