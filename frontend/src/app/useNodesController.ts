import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { callCommand, errorText } from '../api/bridge';
import { emptyNodesSnapshot, type AppSnapshot, type NodesChanges, type NodesSnapshot, type SelectAndConnectReply } from '../api/types';
import { SUBSCRIPTION_UPDATED } from '../texts/nodes';
import { DelayStore } from './delayStore';
import type { NodesController, NodesView, SubscriptionWork } from './frame';
import { share } from './share';
import { useChainedPoll, useMounted } from './useSequence';

export const POLL_MS = 1000;
export const POLL_TESTING_MS = 300;
export const MESSAGE_MS = 5000;

/** The snapshot without its delays, which go to the delay store. */
function viewOf(snapshot: NodesSnapshot): NodesView {
  return {
    revision: snapshot.revision,
    routes: snapshot.routes,
    loading: snapshot.loading,
    error: snapshot.error,
    subscription_synced_at: snapshot.subscription_synced_at,
    subscription_interval_seconds: snapshot.subscription_interval_seconds,
    testing: snapshot.testing,
  };
}

/** The snapshot's fields besides its revision, routes and delays. */
const PLAIN_FIELDS = ['loading', 'error', 'subscription_synced_at', 'subscription_interval_seconds', 'testing'] as const;

type PlainFields = Pick<NodesSnapshot, (typeof PLAIN_FIELDS)[number]>;

function samePlainFields(a: PlainFields, b: PlainFields): boolean {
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

interface FailureRecord {
  kind: 'refresh' | 'interval';
  synced: number | null;
  interval: number;
}

export function useNodesController(): NodesController {
  const mounted = useMounted();
  // The last applied snapshot, whole; the routes and plain fields shown are
  // `view`, the delays are in `delays`.
  const last = useRef<NodesSnapshot>(emptyNodesSnapshot());
  const [view, setView] = useState<NodesView>(() => viewOf(last.current));
  const [delays] = useState(() => new DelayStore(last.current.delays));
  const [ready, setReady] = useState(false);
  const readyRef = useRef(false);
  const [pending, setPending] = useState<{ group: string; name: string } | null>(null);
  const [error, setError] = useState('');
  const [subscriptionPending, setSubscriptionPending] = useState<SubscriptionWork>('');
  const [subscriptionError, setSubscriptionError] = useState('');
  const [subscriptionMessage, setSubscriptionMessage] = useState('');

  const pickBusy = useRef(false);
  const testBusy = useRef(false);
  const subscriptionBusy = useRef(false);
  const failure = useRef<FailureRecord | null>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(
    () => () => {
      if (messageTimer.current !== undefined) clearTimeout(messageTimer.current);
    },
    [],
  );

  const clearMessage = useCallback(() => {
    if (messageTimer.current !== undefined) clearTimeout(messageTimer.current);
    messageTimer.current = undefined;
    setSubscriptionMessage('');
  }, []);

  /** Applies a reply unless it is older than what is shown; true when applied. */
  const apply = useCallback(
    (reply: unknown): boolean => {
      if (!mounted()) return false;
      const next = reply as NodesSnapshot | NodesChanges | null;
      if (!next || typeof next !== 'object' || typeof next.revision !== 'number') return false;
      const previous = last.current;
      if (next.revision < previous.revision) return false;
      let shared: NodesSnapshot;
      if (isChanges(next)) {
        // What changed after a revision: applied to the view shown when that
        // is the revision or a later one (a change set holds every change
        // after its `since`); otherwise the next poll asks again.
        if (next.since > previous.revision) return false;
        const routes = next.routes === undefined ? previous.routes : share(previous.routes, next.routes);
        if (next.delays !== undefined) delays.set(share(previous.delays, next.delays));
        else if (next.delay_changes !== undefined) delays.patch(next.delay_changes);
        shared = { revision: next.revision, routes, ...plainFieldsOf(next), delays: delays.current() };
      } else {
        // A poll that brings nothing new keeps the very same view, so nothing
        // that reads it renders again; a changed reply keeps its unchanged parts.
        // The routes and delays change only with a higher revision, so with the
        // shown revision and the same plain fields the reply is the view shown,
        // and its thousands of entries need no comparing.
        const unchanged = next.revision === previous.revision && samePlainFields(next, previous);
        shared = unchanged ? previous : share(previous, next);
        if (shared !== previous) delays.set(shared.delays);
      }
      last.current = shared;
      // A reply that changed only delays (most of a delay test's) leaves the
      // view as it is: the store tells the rows whose delay changed.
      if (shared !== previous && (shared.routes !== previous.routes || !samePlainFields(shared, previous))) {
        setView(viewOf(shared));
      }
      if (!readyRef.current) {
        readyRef.current = true;
        setReady(true);
      }
      if (previous.subscription_synced_at != null && next.subscription_synced_at == null) clearMessage();
      const record = failure.current;
      if (record) {
        const settled =
          record.kind === 'refresh'
            ? (!next.error && next.subscription_synced_at != null && next.subscription_synced_at > (record.synced ?? 0)) ||
              (previous.subscription_synced_at != null && next.subscription_synced_at == null)
            : next.subscription_interval_seconds !== record.interval;
        if (settled) {
          failure.current = null;
          setSubscriptionError('');
        }
      }
      return true;
    },
    [mounted, clearMessage, delays],
  );

  useChainedPoll(async () => {
    try {
      // Once a view is shown, the poll asks only for what changed after it.
      const args = readyRef.current ? { since: last.current.revision } : {};
      const reply = await callCommand<NodesSnapshot | NodesChanges>('nodes_snapshot', args);
      apply(reply);
      return reply && reply.testing ? POLL_TESTING_MS : POLL_MS;
    } catch (failed) {
      if (mounted()) setError(errorText(failed));
      return POLL_MS;
    }
  });

  const select = useCallback(
    async (group: string, name: string): Promise<AppSnapshot | undefined> => {
      if (pickBusy.current || subscriptionBusy.current || last.current.loading) return undefined;
      pickBusy.current = true;
      setPending({ group, name });
      setError('');
      try {
        const reply = await callCommand<SelectAndConnectReply>('select_and_connect', { group, name });
        apply(reply?.nodes);
        return reply?.view ?? undefined;
      } catch (failed) {
        if (mounted()) setError(errorText(failed));
        return undefined;
      } finally {
        pickBusy.current = false;
        if (mounted()) setPending(null);
      }
    },
    [apply, mounted],
  );

  const test = useCallback(async () => {
    const shown = last.current;
    if (testBusy.current || shown.testing || shown.loading || subscriptionBusy.current) return;
    testBusy.current = true;
    setError('');
    try {
      apply(await callCommand('test_nodes'));
    } catch (failed) {
      if (mounted()) setError(errorText(failed));
    } finally {
      testBusy.current = false;
    }
  }, [apply, mounted]);

  const refresh = useCallback(async () => {
    try {
      apply(await callCommand('nodes_snapshot'));
    } catch (failed) {
      if (mounted()) setError(errorText(failed));
    }
  }, [apply, mounted]);

  const subscriptionWork = useCallback(
    async (kind: 'refresh' | 'interval', seconds?: number) => {
      const shown = last.current;
      if (subscriptionBusy.current || pickBusy.current || testBusy.current || shown.testing || shown.loading) return;
      subscriptionBusy.current = true;
      const remembered = shown;
      failure.current = null;
      setSubscriptionError('');
      clearMessage();
      setSubscriptionPending(kind);
      try {
        const reply =
          kind === 'refresh'
            ? await callCommand<NodesSnapshot>('refresh_subscription')
            : await callCommand<NodesSnapshot>('set_subscription_interval', { seconds });
        const applied = apply(reply);
        if (
          kind === 'refresh' &&
          applied &&
          mounted() &&
          reply.revision === last.current.revision &&
          reply.subscription_synced_at != null
        ) {
          setSubscriptionMessage(SUBSCRIPTION_UPDATED);
          messageTimer.current = setTimeout(() => {
            messageTimer.current = undefined;
            if (mounted()) setSubscriptionMessage('');
          }, MESSAGE_MS);
        }
      } catch (failed) {
        failure.current = {
          kind,
          synced: remembered.subscription_synced_at,
          interval: remembered.subscription_interval_seconds,
        };
        if (mounted()) setSubscriptionError(errorText(failed));
      } finally {
        subscriptionBusy.current = false;
        if (mounted()) setSubscriptionPending('');
      }
    },
    [apply, clearMessage, mounted],
  );

  const refreshSubscription = useCallback(() => subscriptionWork('refresh'), [subscriptionWork]);
  const setSubscriptionInterval = useCallback((seconds: number) => subscriptionWork('interval', seconds), [subscriptionWork]);

  return useMemo(
    () => ({
      view,
      delays,
      ready,
      pending,
      error,
      subscriptionPending,
      subscriptionError,
      subscriptionMessage,
      select,
      test,
      refresh,
      refreshSubscription,
      setSubscriptionInterval,
    }),
    [view, delays, ready, pending, error, subscriptionPending, subscriptionError, subscriptionMessage, select, test, refresh, refreshSubscription, setSubscriptionInterval],
  );
}
