import { describe, expect, it, vi } from 'vitest';
import { DelayStore } from './delayStore';

describe('DelayStore.patch', () => {
  it('tells only the changed rows, keeps the count while it stands, and never writes into a record it was given', () => {
    const given = { a: { status: 'pending', ms: null }, b: { status: 'pending', ms: null }, c: { status: 'ok', ms: 9 } };
    const store = new DelayStore();
    store.set(given);
    const rows = { a: vi.fn(), b: vi.fn(), c: vi.fn() };
    for (const [name, listener] of Object.entries(rows)) store.subscribe(name, listener);
    const counter = vi.fn();
    store.subscribeProgress(counter);
    expect(store.progress()).toEqual({ finished: 1, all: 3 });

    store.patch({ a: { status: 'ok', ms: 40 }, c: { status: 'ok', ms: 9 } });
    expect(given.a).toEqual({ status: 'pending', ms: null });
    expect([rows.a.mock.calls.length, rows.b.mock.calls.length, rows.c.mock.calls.length]).toEqual([1, 0, 0]);
    expect(store.progress()).toEqual({ finished: 2, all: 3 });
    expect(counter).toHaveBeenCalledTimes(1);

    // A new figure for a finished node changes its row, not the count.
    const count = store.progress();
    store.patch({ a: { status: 'ok', ms: 41 } });
    expect(rows.a).toHaveBeenCalledTimes(2);
    expect(store.progress()).toBe(count);
    expect(counter).toHaveBeenCalledTimes(1);
    expect(store.get('a')).toEqual({ status: 'ok', ms: 41 });
  });
});
