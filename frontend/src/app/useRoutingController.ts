import { useCallback, useMemo, useRef, useState } from 'react';
import { callCommand, errorText } from '../api/bridge';
import { defaultRoutingStatus, type RoutingSettings, type RoutingStatus } from '../api/types';
import type { RoutingController } from './frame';
import { PollRevision } from './polled';
import { share } from './share';
import { useChainedPoll, useMounted } from './useSequence';

export const ROUTING_POLL_MS = 2000;

export function useRoutingController(refreshNodes: () => Promise<void>): RoutingController {
  const mounted = useMounted();
  const [view, setView] = useState<RoutingStatus>(defaultRoutingStatus);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [pollError, setPollError] = useState('');
  const saving = useRef(false);
  const sequence = useRef(0);
  const [revision] = useState(() => new PollRevision());
  const refreshRef = useRef(refreshNodes);
  refreshRef.current = refreshNodes;

  useChainedPoll(async () => {
    const seq = sequence.current;
    // A save owns the status while it runs; the chain keeps ticking without calls.
    if (saving.current) return ROUTING_POLL_MS;
    try {
      const reply = await callCommand<unknown>('routing_snapshot', revision.args());
      if (seq === sequence.current && mounted()) {
        // An unchanged status is not sent again: nothing to take.
        const polled = revision.read<RoutingStatus>(reply);
        const record = polled.record;
        if (record !== undefined) {
          polled.hold();
          setView((current) => share(current, record));
        }
        // Set only when they change: even a state set to the value it holds
        // may render the page once more.
        if (loading) setLoading(false);
        if (pollError !== '') setPollError('');
      }
    } catch (failed) {
      if (seq === sequence.current && mounted()) setPollError(errorText(failed));
    }
    return ROUTING_POLL_MS;
  });

  const save = useCallback(
    async (settings: RoutingSettings, ruleGroup?: string): Promise<boolean> => {
      if (saving.current) return false;
      saving.current = true;
      sequence.current += 1;
      setBusy(true);
      setSaveError('');
      try {
        const args: Record<string, unknown> = { settings };
        if (ruleGroup) args.ruleGroup = ruleGroup;
        const reply = await callCommand<RoutingStatus>('save_routing', args);
        if (!mounted()) return false;
        revision.forget();
        setView(reply);
        setLoading(false);
        await refreshRef.current();
        return true;
      } catch (failed) {
        if (mounted()) setSaveError(errorText(failed));
        return false;
      } finally {
        saving.current = false;
        if (mounted()) setBusy(false);
      }
    },
    [mounted, revision],
  );

  const isSaving = useCallback(() => saving.current, []);

  return useMemo(
    () => ({ view, loading, busy, error: saveError || pollError, save, isSaving }),
    [view, loading, busy, saveError, pollError, save, isSaving],
  );
}
