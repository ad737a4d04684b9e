import type { NodesChanges, NodesSnapshot } from '../api/types';
import type { DelayStore } from './delayStore';
import { share } from './share';

/** The snapshot's fields besides its revision, routes and delays. */
export const PLAIN_FIELDS = ['loading', 'error', 'subscription_synced_at', 'subscription_interval_seconds', 'testing'] as const;

type PlainFields = Pick<NodesSnapshot, (typeof PLAIN_FIELDS)[number]>;

export function samePlainFields(a: PlainFields, b: PlainFields): boolean {
  return PLAIN_FIELDS.every((field) => a[field] === b[field]);
}

function plainFieldsOf(from: PlainFields): PlainFields {
  return {
    loading: from.loading,
    error: from.error,
    subscription_synced_at: from.subscription_synced_at,
    subscription_interval_seconds: from.subscription_interval_seconds,
    testing: from.testing,
  };
}

function isChanges(reply: NodesSnapshot | NodesChanges): reply is NodesChanges {
  return typeof (reply as NodesChanges).since === 'number';
}

/**
 * Takes a node reply into the view shown (`previous`, whose delays are those
 * of `delays`): the view to show, `previous` itself when nothing changed, or
 * null when the reply is not taken (no revision, older than the view shown,
 * or a change set that does not complete it).
 */
export function takeNodesReply(previous: NodesSnapshot, reply: unknown, delays: DelayStore): NodesSnapshot | null {
  const next = reply as NodesSnapshot | NodesChanges | null;
  if (!next || typeof next !== 'object' || typeof next.revision !== 'number') return null;
  if (next.revision < previous.revision) return null;
  if (isChanges(next)) {
    // What changed after a revision completes only the view of that very
    // revision: a view shown since came from an action's reply, and what
    // changed between the two may have been undone after it, which a change
    // set after `since` does not carry. The next poll asks again with the
    // revision shown.
    if (next.since !== previous.revision) return null;
    const routes = next.routes === undefined ? previous.routes : share(previous.routes, next.routes);
    if (next.delays !== undefined) delays.set(share(previous.delays, next.delays));
    else if (next.delay_changes !== undefined) delays.patch(next.delay_changes);
    return { revision: next.revision, routes, ...plainFieldsOf(next), delays: delays.current() };
  }
  // A poll that brings nothing new keeps the very same view, so nothing
  // that reads it renders again; a changed reply keeps its unchanged parts.
  // The routes and delays change only with a higher revision, so with the
  // shown revision and the same plain fields the reply is the view shown,
  // and its thousands of entries need no comparing.
  const unchanged = next.revision === previous.revision && samePlainFields(next, previous);
  const shared = unchanged ? previous : share(previous, next);
  if (shared !== previous) delays.set(shared.delays);
  return shared;
}
