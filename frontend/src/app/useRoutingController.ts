import { useCallback, useMemo, useRef, useState } from 'react';
import { callCommand, errorText } from '../api/bridge';
import { defaultRoutingStatus, type RoutingSettings, type RoutingStatus } from '../api/types';
import type { RoutingController } from './frame';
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
  const refreshRef = useRef(refreshNodes);
  refreshRef.current = refreshNodes;

  useChainedPoll(async () => {
    const seq = sequence.current;
    // A save owns the status while it runs; the chain keeps ticking without calls.
    if (saving.current) return ROUTING_POLL_MS;
    try {
      const reply = await callCommand<RoutingStatus>('routing_snapshot');
      if (seq === sequence.current && mounted()) {
        setView((current) => share(current, reply));
        setLoading(false);
        setPollError('');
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
    [mounted],
  );

  const isSaving = useCallback(() => saving.current, []);

  return useMemo(
    () => ({ view, loading, busy, error: saveError || pollError, save, isSaving }),
    [view, loading, busy, saveError, pollError, save, isSaving],
  );
}
