import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../App';
import { installMock } from '../../testing/installMock';
import { NodePanel } from './NodePanel';

// Counts how often the node panel renders under the real frame and pollers.
vi.mock('./NodePanel', async (original) => {
  const actual = await original<typeof import('./NodePanel')>();
  return { ...actual, NodePanel: vi.fn(actual.NodePanel) };
});
const panelRenders = vi.mocked(NodePanel);

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('polls that bring nothing new', () => {
  it('leave the home page alone; a new delay result renders it again', async () => {
    const bridge = installMock();
    render(<App />);
    await advance(0);
    await advance(2100);
    expect(screen.getByRole('button', { name: '选择节点 香港 01' })).toBeInTheDocument();
    panelRenders.mockClear();
    const polls = ['snapshot', 'routing_snapshot', 'nodes_snapshot'].map((name) => bridge.count(name));
    await advance(6000);
    expect(['snapshot', 'routing_snapshot', 'nodes_snapshot'].map((name, i) => bridge.count(name) - polls[i])).toEqual([3, 3, 6]);
    expect(panelRenders).not.toHaveBeenCalled();

    bridge.state.nodes.delays = { '香港 01': { status: 'ok', ms: 64 } };
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(panelRenders).toHaveBeenCalled();
    expect(screen.getByRole('button', { name: '选择节点 香港 01' })).toHaveTextContent('64 ms');
  });
});
