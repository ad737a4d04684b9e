import { describe, expect, it } from 'vitest';
import { emptyNodesSnapshot, type NodesSnapshot } from '../api/types';
import { connectedFixtures } from '../testing/fixtures';
import { createMockBridge, type MockBridge } from '../testing/mockBridge';
import { DelayStore } from './delayStore';
import { takeNodesReply } from './nodesReply';

// A seeded sequence of what the page and the engine do: polls, delay tests
// (the mock's results come out the same each time), picks, refreshes,
// interval changes, groups that change, and replies taken in any order.
// After every step the page's next poll must bring it to the engine's view.

function generator(seed: number): (count: number) => number {
  let state = seed >>> 0;
  return (count) => {
    // mulberry32
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) % count;
  };
}

interface Page {
  shown: NodesSnapshot;
  delays: DelayStore;
  ready: boolean;
}

function take(page: Page, reply: unknown): void {
  const next = takeNodesReply(page.shown, reply, page.delays);
  if (next === null) return;
  page.shown = next;
  page.ready = true;
}

async function poll(bridge: MockBridge, page: Page): Promise<unknown> {
  return bridge.invoke('nodes_snapshot', page.ready ? { since: page.shown.revision } : {});
}

async function run(seed: number, steps: number): Promise<{ bridge: MockBridge; page: Page }> {
  const pick = generator(seed);
  const bridge = createMockBridge(connectedFixtures());
  const empty = emptyNodesSnapshot();
  const page: Page = { shown: empty, delays: new DelayStore(empty.delays), ready: false };
  const inFlight: unknown[] = [];
  const send = async (reply: Promise<unknown>) => {
    inFlight.push(await reply.catch(() => null));
  };
  for (let step = 0; step < steps; step += 1) {
    bridge.state.delayStep = pick(4);
    switch (pick(10)) {
      case 0:
      case 1:
        await send(poll(bridge, page));
        break;
      case 2:
        await send(bridge.invoke('test_nodes'));
        break;
      case 3:
      case 4: {
        const route = bridge.state.nodes.routes[pick(bridge.state.nodes.routes.length)];
        const args = { group: route.group, name: route.choices[pick(route.choices.length)] };
        if (pick(2) === 0) await send(bridge.invoke('select_route', args));
        else await send(bridge.invoke('select_and_connect', args).then((r) => (r as { nodes: unknown }).nodes));
        break;
      }
      case 5:
        await send(pick(2) === 0 ? bridge.invoke('refresh_subscription') : bridge.invoke('set_subscription_interval', { seconds: pick(2) === 0 ? 1800 : 3600 }));
        break;
      case 6: {
        // The subscription brings other groups: a running test ends.
        const state = bridge.state.nodes;
        const choices = state.routes[1].choices;
        if (choices.length > 2) choices.pop();
        else choices.push('美国 01');
        state.testing = false;
        state.delays = {};
        state.revision += 1;
        break;
      }
      default:
        if (inFlight.length > 0) take(page, inFlight.splice(pick(inFlight.length), 1)[0]);
    }
  }
  return { bridge, page };
}

describe('node replies', () => {
  it('after any sequence of polls, actions and replies in any order, the next poll shows what the engine holds', async () => {
    let checks = 0;
    const wrong: string[] = [];
    for (let seed = 1; seed <= 40; seed += 1) {
      for (let steps = 1; steps <= 24; steps += 1) {
        // Each check replays the steps on a fresh bridge: a poll made only to
        // check would date the views the sequence itself leaves undated.
        const { bridge, page } = await run(seed, steps);
        take(page, await poll(bridge, page));
        checks += 1;
        const shown = { ...page.shown, delays: page.delays.current() };
        if (JSON.stringify(sorted(shown)) !== JSON.stringify(sorted(bridge.state.nodes))) wrong.push(`seed ${seed}, ${steps} steps`);
      }
    }
    expect(checks).toBe(40 * 24);
    expect(wrong).toEqual([]);
  });

  it('takes a change set only for the revision it completes', () => {
    const store = new DelayStore({ a: { status: 'pending', ms: null } });
    const shown: NodesSnapshot = { ...emptyNodesSnapshot(), revision: 5, delays: store.current() };
    const changes = (since: number) => ({ ...emptyNodesSnapshot(), revision: 7, since, delays: undefined, delay_changes: { a: { status: 'ok', ms: 9 } } });
    for (const since of [4, 6]) expect(takeNodesReply(shown, changes(since), store), `since ${since}`).toBeNull();
    expect(store.get('a')).toEqual({ status: 'pending', ms: null });
    expect(takeNodesReply(shown, changes(5), store)).toMatchObject({ revision: 7, delays: { a: { status: 'ok', ms: 9 } } });
  });
});

function sorted(nodes: NodesSnapshot): unknown {
  return { ...nodes, delays: Object.fromEntries(Object.entries(nodes.delays).sort(([a], [b]) => (a < b ? -1 : 1))) };
}
