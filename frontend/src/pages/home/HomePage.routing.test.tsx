import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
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
});
