import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { callCommand, errorText } from '../api/bridge';
import { emptyNodesSnapshot, type AppSnapshot, type NodesChanges, type NodesSnapshot, type SelectAndConnectReply } from '../api/types';
import { SUBSCRIPTION_UPDATED } from '../texts/nodes';
import { DelayStore } from './delayStore';
import type { NodesController, NodesView, SubscriptionWork } from './frame';
import { samePlainFields, takeNodesReply } from './nodesReply';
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
      const previous = last.current;
      const shared = takeNodesReply(previous, reply, delays);
      if (shared === null) return false;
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
      if (previous.subscription_synced_at != null && shared.subscription_synced_at == null) clearMessage();
      const record = failure.current;
      if (record) {
        const settled =
          record.kind === 'refresh'
            ? (!shared.error && shared.subscription_synced_at != null && shared.subscription_synced_at > (record.synced ?? 0)) ||
              (previous.subscription_synced_at != null && shared.subscription_synced_at == null)
            : shared.subscription_interval_seconds !== record.interval;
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
