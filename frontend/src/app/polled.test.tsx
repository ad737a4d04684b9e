import { Profiler } from 'react';
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { installMock } from '../testing/installMock';
import type { MockBridge, MockState } from '../testing/mockBridge';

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

// The page's three steady polls besides the node list's, each with a change
// the page shows.
const POLLS: Array<{ name: string; change: (s: MockState) => void; shown: () => boolean }> = [
  {
    name: 'snapshot',
    change: (s) => {
      s.snapshot.connection = 'connected';
    },
    shown: () => screen.queryByRole('button', { name: '断开连接' }) !== null,
  },
  {
    name: 'routing_snapshot',
    change: (s) => {
      s.routing.settings.mode = 'direct';
    },
    shown: () => screen.getByRole('button', { name: '直连' }).getAttribute('aria-pressed') === 'true',
  },
  {
    name: 'update_snapshot',
    change: (s) => {
      s.update = { ...(s.update as object), phase: 'available', release: { version: '0.2.0', notes: '修复' } };
    },
    shown: () => (document.body.textContent ?? '').includes('0.1.14 → v0.2.0'),
  },
];

function mount(): { bridge: MockBridge; commits: () => number } {
  const bridge = installMock();
  let commits = 0;
  render(
    <Profiler id="page" onRender={() => (commits += 1)}>
      <App />
    </Profiler>,
  );
  return { bridge, commits: () => commits };
}

describe('the steady polls', () => {
  it('ask with the revision held, and unchanged answers render nothing', async () => {
    const { bridge, commits } = mount();
    await advance(6000);
    const settled = commits();
    await advance(10_000);
    // Ten seconds of every poll answering "unchanged": not one commit.
    expect(commits()).toBe(settled);
    for (const { name } of POLLS) {
      const sent = bridge.callsOf(name).map((c) => c.args.since);
      expect(sent.length, name).toBeGreaterThan(3);
      expect(sent[0], name).toBe(0);
      // After the first answer every poll names the same, non-zero revision.
      expect(new Set(sent.slice(1)).size, name).toBe(1);
      expect(sent[1], name).toBeGreaterThan(0);
    }
  });

  it.each(POLLS)('show a change to $name from the small answers as from whole ones', async ({ name, change, shown }) => {
    const { bridge } = mount();
    await advance(3000);
    expect(shown()).toBe(false);
    const before = bridge.callsOf(name).at(-1)?.args.since as number;
    act(() => change(bridge.state));
    await advance(2000);
    expect(shown()).toBe(true);
    await advance(2000);
    // The change was carried once: the page now holds its revision.
    expect(bridge.callsOf(name).at(-1)?.args.since).toBeGreaterThan(before);
    expect(shown()).toBe(true);
  });

  it('ask for the record whole after an action showed a reply of its own', async () => {
    const { bridge } = mount();
    await advance(3000);
    await act(async () => {
      screen.getByRole('button', { name: '一键连接' }).click();
    });
    await advance(0);
    expect(screen.getByRole('button', { name: '断开连接' })).toBeInTheDocument();
    // The connection ends elsewhere while the page shows connect's reply; the
    // record is then the one of the revision the page held before connecting.
    bridge.state.snapshot.connection = 'disconnected';
    await advance(2000);
    expect(bridge.callsOf('snapshot').at(-1)?.args.since).toBe(0);
    expect(screen.getByRole('button', { name: '一键连接' })).toBeInTheDocument();
  });
});
