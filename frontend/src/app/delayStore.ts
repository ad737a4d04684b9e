import { useCallback, useSyncExternalStore } from 'react';
import type { NodeDelay } from '../api/types';

// The node delays live beside React's state, not in it. During a delay test a
// new set arrives every 300 ms and changes a handful of its thousands of
// entries; held as state, each set rendered the whole page (frame, home page,
// node panel, list) to find those few. Here each row of the list reads its
// own node's delay and the test button its progress, so a set that changed
// only delays renders just the rows whose delay changed and the count.

export interface DelayProgress {
  /** Nodes whose probe has ended (any status but pending). */
  finished: number;
  all: number;
}

type Listener = () => void;

export class DelayStore {
  private delays: Record<string, NodeDelay>;
  private readonly rows = new Map<string, Set<Listener>>();
  private readonly counters = new Set<Listener>();
  private counted: DelayProgress | null = null;
  // Whether `delays` is the store's own copy, which `patch` may write into.
  private owned = false;

  constructor(delays: Record<string, NodeDelay> = {}) {
    this.delays = delays;
  }

  readonly get = (name: string): NodeDelay | undefined => this.delays[name];

  /** The delays held (the store's own record once `patch` has run). */
  current(): Record<string, NodeDelay> {
    return this.delays;
  }

  /** Counted at most once per set of delays, and only when asked for. */
  readonly progress = (): DelayProgress => {
    if (this.counted === null) {
      let finished = 0;
      let all = 0;
      for (const name in this.delays) {
        all += 1;
        if (this.delays[name].status !== 'pending') finished += 1;
      }
      this.counted = { finished, all };
    }
    return this.counted;
  };

  readonly subscribe = (name: string, listener: Listener): (() => void) => {
    let listeners = this.rows.get(name);
    if (listeners === undefined) {
      listeners = new Set();
      this.rows.set(name, listeners);
    }
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && this.rows.get(name) === listeners) this.rows.delete(name);
    };
  };

  readonly subscribeProgress = (listener: Listener): (() => void) => {
    this.counters.add(listener);
    return () => {
      this.counters.delete(listener);
    };
  };

  /**
   * Takes a new set of delays. Entries equal to the ones held must be the very
   * same objects (as `share` leaves them): only the nodes whose entry is a
   * different object are told, and among them only those a row shows.
   */
  set(next: Record<string, NodeDelay>): void {
    const previous = this.delays;
    if (next === previous) return;
    this.delays = next;
    this.owned = false;
    const before = this.counted;
    this.counted = null;
    for (const [name, listeners] of this.rows) {
      if (previous[name] !== next[name]) for (const listener of [...listeners]) listener();
    }
    if (this.counters.size === 0) return;
    const now = this.progress();
    if (before !== null && before.finished === now.finished && before.all === now.all) {
      this.counted = before;
      return;
    }
    for (const listener of [...this.counters]) listener();
  }

  /**
   * Takes the changed entries of a delay test's poll into the delays held,
   * in place: the work is the changed entries', not the whole set's. An
   * entry equal to the one held is kept as it was. The record handed to
   * `set` is copied once before the first change, so a record that came
   * from elsewhere is never written into.
   */
  patch(changes: Record<string, NodeDelay>): void {
    let changed: string[] | null = null;
    let counts = false;
    for (const name in changes) {
      if (!Object.prototype.hasOwnProperty.call(changes, name)) continue;
      const before = this.delays[name];
      const after = changes[name];
      if (before !== undefined && before.status === after.status && before.ms === after.ms) continue;
      if (!this.owned) {
        this.delays = { ...this.delays };
        this.owned = true;
      }
      if (this.counted !== null) {
        const done = (delay: NodeDelay | undefined) => (delay !== undefined && delay.status !== 'pending' ? 1 : 0);
        const finished = this.counted.finished + done(after) - done(before);
        const all = this.counted.all + (before === undefined ? 1 : 0);
        // The count stays the same object while its figures stand.
        if (finished !== this.counted.finished || all !== this.counted.all) {
          this.counted = { finished, all };
          counts = true;
        }
      } else {
        counts = true;
      }
      this.delays[name] = after;
      (changed ??= []).push(name);
    }
    if (changed === null) return;
    for (const name of changed) {
      const listeners = this.rows.get(name);
      if (listeners) for (const listener of [...listeners]) listener();
    }
    if (counts) for (const listener of [...this.counters]) listener();
  }
}

/** The delay of one node, rendering its reader again only when that entry changes. */
export function useNodeDelay(store: DelayStore, name: string): NodeDelay | undefined {
  const subscribe = useCallback((listener: Listener) => store.subscribe(name, listener), [store, name]);
  return useSyncExternalStore(subscribe, () => store.get(name));
}

/** How many probes of the delays held have ended, of all. */
export function useDelayProgress(store: DelayStore): DelayProgress {
  return useSyncExternalStore(store.subscribeProgress, store.progress);
}
