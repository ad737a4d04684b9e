import { useCallback, useMemo, useRef, type RefObject } from 'react';
import { Compass, Gauge, LoaderCircle, RefreshCw, Search } from 'lucide-react';
import { useDelayProgress, type DelayStore } from '../../app/delayStore';
import type { Frame } from '../../app/frame';
import { heldButton } from '../../app/heldButton';
import type { GroupChoice, RoutingMode } from '../../api/types';
import { intervalLabel, syncTimeLabel } from '../../format';
import { NODES, REGIONS, REGION_ALL } from '../../texts/home';
import { currentGroup, filterNames, groupsShown, planStatus } from './homeLogic';
import { NodeList } from './NodeList';

export interface NodePanelProps {
  frame: Frame;
  mode: RoutingMode;
  search: string;
  onSearch(text: string): void;
  region: string;
  onRegion(region: string): void;
  chosenGroup: string | null;
  onChooseGroup(group: string): void;
  searchRef: RefObject<HTMLInputElement>;
}

// The test button's count, the one part of the panel that follows every
// delay result. The count sits in a box of a fixed size (a digit place for
// every digit of the total, on both sides of the slash), so a new count
// lays out and repaints that box alone. A count that sized the button made
// every result lay out and repaint the whole panel; the web view paints in
// software, and at 5,000 nodes that was 60 to 90 ms on every poll.
function TestProgress({ delays }: { delays: DelayStore }) {
  const { finished, all } = useDelayProgress(delays);
  const places = String(all).length;
  return (
    <span>
      {NODES.testingPrefix}
      <span className="test-count" style={{ width: `${2 * places + 1}ch` }}>{`${finished}/${all}`}</span>
    </span>
  );
}

export function NodePanel(props: NodePanelProps) {
  const { frame, mode, search, region, chosenGroup, searchRef } = props;
  const { view, nodes, routing, action } = frame;
  const snapshot = nodes.view;
  const direct = mode === 'direct';
  const shown = groupsShown(view, mode, snapshot.routes);
  const group = currentGroup(shown, chosenGroup);
  // Direct mode shows no group, but the list it hides stays in the document
  // (hidden) with the group it showed last, so switching back shows the
  // same rows again instead of building every row anew. Rows made and
  // dropped at each mode switch left the web engine's accessibility side
  // holding memory that grew with every switch.
  const lastGroup = useRef<GroupChoice | undefined>(undefined);
  if (group || !direct || !view.logged_in) lastGroup.current = group;
  const listGroup = group ?? lastGroup.current;
  // Polls keep the routes they did not change, so this runs again only when
  // the list, the search or the region filter did.
  const groupChoices = listGroup?.choices;
  const choices = useMemo(
    () => (groupChoices ? filterNames(groupChoices, search, region) : []),
    [groupChoices, search, region],
  );
  const connected = view.connection === 'connected';
  const active = planStatus(view) === 'active';
  const subscriptionWork = nodes.subscriptionPending !== '';
  const subscriptionError = nodes.subscriptionError;

  const pickDisabled = action !== '' || nodes.pending !== null || snapshot.loading || subscriptionWork || routing.busy;
  const refreshEnabled =
    view.logged_in &&
    active &&
    nodes.ready &&
    !snapshot.loading &&
    action === '' &&
    !subscriptionWork &&
    nodes.pending === null &&
    !snapshot.testing &&
    !routing.busy;
  const testEnabled = shown.length > 0 && !snapshot.testing && !subscriptionWork && !snapshot.loading && action === '' && !routing.busy;

  const title = direct ? NODES.directTitle : mode === 'global' ? NODES.globalTitle : NODES.pickTitle;
  const countText = group ? `${group.choices.length}${NODES.choicesSuffix}` : direct ? NODES.noNodesUsed : NODES.syncedWithPlan;

  const nodeError = nodes.error || (shown.length > 0 ? snapshot.error ?? '' : '');
  // The rows keep one callback for good; it picks in the group shown now.
  const latest = useRef({ pickNode: frame.pickNode, group: group?.group });
  latest.current = { pickNode: frame.pickNode, group: group?.group };
  const pick = useCallback((name: string) => {
    const { pickNode, group: current } = latest.current;
    if (current !== undefined) void pickNode(current, name);
  }, []);
  const refreshing = nodes.subscriptionPending === 'refresh' || snapshot.loading;

  let emptyHeading = '';
  let emptyLine = '';
  if (!group) {
    if (direct) emptyHeading = NODES.emptyDirect;
    else if (!view.logged_in) emptyHeading = NODES.emptySignedOut;
    else if (snapshot.loading) emptyHeading = NODES.emptyLoading;
    else if (snapshot.error) emptyHeading = NODES.emptyError;
    else if (active) emptyHeading = NODES.emptyActive;
    else emptyHeading = NODES.emptyWaiting;
    if (direct) emptyLine = NODES.lineDirect;
    else if (!view.logged_in) emptyLine = NODES.lineSignedOut;
    else if (snapshot.error && snapshot.error !== subscriptionError) emptyLine = snapshot.error;
    else if (active) emptyLine = NODES.lineActive;
    else emptyLine = NODES.lineWaiting;
  }

  let statusSide = '';
  if (view.logged_in && nodes.subscriptionMessage) statusSide = nodes.subscriptionMessage;
  else if (view.logged_in && nodes.ready) statusSide = NODES.lastUpdate + syncTimeLabel(snapshot.subscription_synced_at);
  else if (view.logged_in) statusSide = NODES.readingSubscription;
  else statusSide = NODES.syncAfterLogin;

  return (
    <section className="card node-panel" aria-label={NODES.panel}>
      <header className="node-panel-head">
        <div>
          <h2>{title}</h2>
          <span className="muted">{countText}</span>
        </div>
        {shown.length > 1 && (
          <label className="group-picker">
            <span className="visually-hidden">{NODES.groupPicker}</span>
            <select
              aria-label={NODES.groupPicker}
              value={group?.group ?? ''}
              onChange={(event) => props.onChooseGroup(event.target.value)}
            >
              {shown.map((g) => (
                <option key={g.group} value={g.group}>
                  {g.group}
                </option>
              ))}
            </select>
          </label>
        )}
      </header>

      <div className="node-filters">
        <label className="search-field">
          <Search size={16} aria-hidden="true" />
          <input
            ref={searchRef}
            type="search"
            aria-label={NODES.search}
            placeholder={NODES.searchPlaceholder}
            value={search}
            disabled={direct}
            autoComplete="off"
            spellCheck={false}
            onChange={(event) => props.onSearch(event.target.value)}
          />
        </label>
        <div className="region-filter" role="group" aria-label={NODES.regionFilter}>
          {REGIONS.map((r) => (
            <button
              key={r}
              type="button"
              className={'chip' + (region === r ? ' active' : '')}
              aria-pressed={region === r}
              {...heldButton(direct, () => props.onRegion(r))}
            >
              {r}
            </button>
          ))}
        </div>
      </div>

      {group && choices.length === 0 && (
        <div className="node-empty small">
          <p>{NODES.noMatch}</p>
          <button
            type="button"
            className="button ghost"
            onClick={() => {
              props.onSearch('');
              props.onRegion(REGION_ALL);
            }}
          >
            {NODES.clearFilter}
          </button>
        </div>
      )}

      {listGroup && choices.length > 0 && (
        <NodeList
          group={listGroup.group}
          names={choices}
          delays={nodes.delays}
          pending={nodes.pending !== null && nodes.pending.group === listGroup.group ? nodes.pending.name : null}
          selected={listGroup.selected}
          disabled={pickDisabled || !group}
          hidden={!group}
          filterKey={search + '\u0000' + region}
          onPick={pick}
        />
      )}

      {!group && (
        <div className="node-empty">
          {snapshot.loading ? (
            <LoaderCircle size={28} className="spin" aria-hidden="true" />
          ) : (
            <Compass size={28} aria-hidden="true" />
          )}
          <h3>{emptyHeading}</h3>
          <p>{emptyLine}</p>
        </div>
      )}

      <div className="node-feedback">
        {nodeError !== '' && nodeError !== subscriptionError && (
          <p className="feedback error" role="alert">
            {nodeError}
          </p>
        )}
        {nodes.pending !== null && (
          <p className="feedback">
            {NODES.pendingPrefix + (connected ? NODES.pendingSwitch : NODES.pendingConnect) + ' ' + nodes.pending.name + NODES.ellipsis}
          </p>
        )}
        {subscriptionError !== '' && (
          <p className="feedback error" role="alert">
            {subscriptionError}
          </p>
        )}
      </div>

      <div className="node-actions">
        <button type="button" className="button secondary" {...heldButton(!refreshEnabled, () => void nodes.refreshSubscription())}>
          <RefreshCw size={16} className={refreshing ? 'spin' : undefined} aria-hidden="true" />
          {refreshing ? NODES.refreshing : NODES.refreshSubscription}
        </button>
        <button type="button" className="button secondary" {...heldButton(!testEnabled, () => void nodes.test())}>
          {snapshot.testing ? <LoaderCircle size={16} className="spin" aria-hidden="true" /> : <Gauge size={16} aria-hidden="true" />}
          {snapshot.testing ? <TestProgress delays={nodes.delays} /> : NODES.testAll}
        </button>
      </div>

      <div className="node-status">
        <span>
          {nodes.ready ? NODES.everyPrefix + intervalLabel(snapshot.subscription_interval_seconds) + NODES.everySuffix : NODES.readingInterval}
        </span>
        <span>{statusSide}</span>
      </div>
      <p className="node-hint">{direct ? NODES.hintDirect : connected ? NODES.hintConnected : NODES.hintIdle}</p>
    </section>
  );
}
