import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../App';
import { delayLabel } from '../../format';
import { installMock } from '../../testing/installMock';
import { HomePage } from './HomePage';
import { NodePanel } from './NodePanel';

// Counts how often the home page and the node panel render under the real
// frame and pollers, and (by the delay labels made) how many rows do.
vi.mock('./HomePage', async (original) => {
  const actual = await original<typeof import('./HomePage')>();
  return { ...actual, HomePage: vi.fn(actual.HomePage) };
});
vi.mock('./NodePanel', async (original) => {
  const actual = await original<typeof import('./NodePanel')>();
  return { ...actual, NodePanel: vi.fn(actual.NodePanel) };
});
vi.mock('../../format', async (original) => {
  const actual = await original<typeof import('../../format')>();
  return { ...actual, delayLabel: vi.fn(actual.delayLabel) };
});
const pageRenders = vi.mocked(HomePage);
const panelRenders = vi.mocked(NodePanel);
const rowRenders = vi.mocked(delayLabel);

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

const clearCounts = () => {
  pageRenders.mockClear();
  panelRenders.mockClear();
  rowRenders.mockClear();
};

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('polls under the real frame', () => {
  it('that bring nothing new leave the home page alone; a delay result renders only its row', async () => {
    const bridge = installMock();
    render(<App />);
    await advance(0);
    await advance(2100);
    expect(screen.getByRole('button', { name: '选择节点 香港 01' })).toBeInTheDocument();
    clearCounts();
    const polls = ['snapshot', 'routing_snapshot', 'nodes_snapshot'].map((name) => bridge.count(name));
    await advance(6000);
    expect(['snapshot', 'routing_snapshot', 'nodes_snapshot'].map((name, i) => bridge.count(name) - polls[i])).toEqual([3, 3, 6]);
    expect(panelRenders).not.toHaveBeenCalled();
    expect(rowRenders).not.toHaveBeenCalled();

    bridge.state.nodes.delays = { '香港 01': { status: 'ok', ms: 64 } };
    bridge.state.nodes.revision += 1;
    await advance(1000);
    expect(screen.getByRole('button', { name: '选择节点 香港 01' })).toHaveAccessibleDescription('64 ms 当前节点');
    expect(rowRenders.mock.calls).toEqual([[{ status: 'ok', ms: 64 }]]);
    expect(pageRenders).not.toHaveBeenCalled();
    expect(panelRenders).not.toHaveBeenCalled();
  });

  it('of a delay test render the rows measured and the count, not the page', async () => {
    const bridge = installMock();
    bridge.state.delayStep = 2;
    render(<App />);
    await advance(0);
    await advance(2100);
    fireEvent.click(screen.getByRole('button', { name: '一键测速' }));
    await advance(0);
    const all = Object.keys(bridge.state.nodes.delays).length;
    expect(screen.getByRole('button', { name: `测速中 0/${all}` })).toBeInTheDocument();
    // The poll chain was waiting 1 s when the test began; from then on every 300 ms.
    await advance(1000);
    clearCounts();
    await advance(300);
    expect(screen.getByRole('button', { name: `测速中 4/${all}` })).toBeInTheDocument();
    expect(rowRenders).toHaveBeenCalledTimes(2);
    expect(rowRenders.mock.calls.every(([delay]) => delay?.status === 'ok')).toBe(true);
    expect(pageRenders).not.toHaveBeenCalled();
    expect(panelRenders).not.toHaveBeenCalled();

    // The end of the test is more than delays: the panel shows it.
    bridge.state.delayStep = all;
    await advance(300);
    expect(panelRenders).toHaveBeenCalled();
    expect(screen.getByRole('button', { name: '一键测速' })).toBeInTheDocument();
  });
});
