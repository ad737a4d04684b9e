import { memo, useEffect, useId, useRef, useState } from 'react';
import { ArrowUpRight, Earth, LoaderCircle, Power, RefreshCw, Signal, Wifi } from 'lucide-react';
import type { Frame } from '../../app/frame';
import { heldButton } from '../../app/heldButton';
import { clockTime, formatGigabytes } from '../../format';
import { CURRENT_NODE, HERO, REGION_ALL, SHORTCUTS, TRAFFIC } from '../../texts/home';
import { RoutingPanel } from '../routing/RoutingPanel';
import { NodePanel } from './NodePanel';
import { StatusCard } from './StatusCard';
import {
  connectCommand,
  connectEligible,
  connectText,
  connectionLabel,
  currentGroup,
  groupsShown,
  regionOf,
  routingMode,
  statusCard,
  usagePercent,
} from './homeLogic';

// The routing card depends on the routing controller and two plain values,
// not on the node list's delays.
const RoutingCard = memo(RoutingPanel);

/** Names longer than this (in characters) are set smaller in the hero. */
const HERO_LONG_NAME = 12;

export interface HomePageProps {
  frame: Frame;
}

export function HomePage({ frame }: HomePageProps) {
  const { view, action, nodes, routing } = frame;
  const [search, setSearch] = useState('');
  const [region, setRegion] = useState<string>(REGION_ALL);
  const [chosenGroup, setChosenGroup] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const currentId = useId();
  const email = typeof view.profile?.email === 'string' ? view.profile.email : '';

  // A different account (or signing out) starts the list afresh.
  const identity = `${view.logged_in}|${email}`;
  const lastIdentity = useRef(identity);
  useEffect(() => {
    if (lastIdentity.current === identity) return;
    lastIdentity.current = identity;
    setSearch('');
    setRegion(REGION_ALL);
    setChosenGroup(null);
  }, [identity]);

  const mode = routingMode(routing.view.settings.mode);
  const connected = view.connection === 'connected';
  const direct = mode === 'direct';
  const busy = action !== '';
  const card = statusCard(view);
  const shown = groupsShown(view, mode, nodes.view.routes);
  const group = currentGroup(shown, chosenGroup);
  const selected = group?.selected ?? null;
  const label = connectionLabel(view, action);
  const buttonText = connectText(view, action);
  const working = action === 'connect' || action === 'select_and_connect' || action === 'disconnect';
  const percent = usagePercent(view);
  const traffic = view.subscription?.traffic;
  const routingDisabled = busy || nodes.pending !== null || nodes.view.loading || nodes.subscriptionPending !== '';

  const nodeBig = direct ? CURRENT_NODE.direct : selected ?? (connected ? CURRENT_NODE.byRules : CURRENT_NODE.signedOut);
  const nodeSmall = direct
    ? CURRENT_NODE.directSmall
    : connected
      ? view.connection_error
        ? CURRENT_NODE.checkSmall
        : CURRENT_NODE.onSmall
      : CURRENT_NODE.offSmall;
  const flag = !direct && selected ? regionOf(selected).flag : '';
  // The node the hero names while connected (its full text is the heading's title).
  const heroNode = connected && !direct && selected ? selected : null;

  const chooseGroup = (name: string) => {
    setChosenGroup(name);
    setSearch('');
    setRegion(REGION_ALL);
  };

  return (
    <div className="home">
      {(card.tone === 'warning' || card.tone === 'danger') && <StatusCard frame={frame} />}

      <section className={'hero' + (connected ? ' is-on' : '')} aria-label={HERO.section}>
        <img className="hero-picture" src="/vellmora-journey.png" alt={HERO.pictureAlt} />
        <div className="hero-content">
          <span className={'connection-label' + (label.online ? ' is-online' : '')}>
            <span className="dot" aria-hidden="true" />
            {label.text}
          </span>
          <h2 className="hero-heading">
            {connected ? (
              heroNode !== null ? (
                // The full name on hover, on the name itself: on the heading a
                // title would be read again as the heading's description.
                <span className={'hero-node' + ([...heroNode].length > HERO_LONG_NAME ? ' long' : '')} title={heroNode}>
                  {heroNode}
                </span>
              ) : direct ? (
                HERO.directMode
              ) : (
                HERO.easyConnect
              )
            ) : (
              <>
                <span>{HERO.idleLine1}</span>
                <span>{HERO.idleLine2}</span>
              </>
            )}
          </h2>
          <p className="hero-tagline">{HERO.tagline}</p>
          <div className="hero-actions">
            <div className="connect-wrap">
              <button
                type="button"
                className={'connect-button' + (connected ? ' is-on' : '')}
                aria-label={buttonText}
                {...heldButton(busy || !connectEligible(view), () => void frame.runAction(connectCommand(view)))}
              >
                {working ? <LoaderCircle size={30} className="spin" aria-hidden="true" /> : <Power size={30} aria-hidden="true" />}
              </button>
              <span className="connect-text" aria-hidden="true">
                {buttonText}
              </span>
            </div>
            {!view.logged_in && (
              <button
                type="button"
                className="button glass"
                {...heldButton(busy, () => void frame.runAction('begin_browser_login', { registration: true }))}
              >
                {HERO.register}
                <ArrowUpRight size={16} aria-hidden="true" />
              </button>
            )}
          </div>
        </div>
      </section>

      <div className="home-grid">
        <div className="home-column">
          <button
            type="button"
            className="card current-node"
            // Its purpose, then what it shows: a name that holds the visible words too, so speech input finds it by them.
            aria-labelledby={currentId + 'purpose ' + currentId + 'lines'}
            {...heldButton(direct, () => {
              const input = searchRef.current;
              if (!input) return;
              input.scrollIntoView({ block: 'center', behavior: 'smooth' });
              input.focus({ preventScroll: true });
            })}
          >
            <span id={currentId + 'purpose'} className="visually-hidden">
              {CURRENT_NODE.label}
            </span>
            <span className="current-flag" aria-hidden="true">
              {flag || <Earth size={22} />}
            </span>
            <span className="current-lines" id={currentId + 'lines'}>
              <strong title={!direct && selected ? selected : undefined}>{nodeBig}</strong>
              <small>
                <Wifi size={13} aria-hidden="true" />
                {nodeSmall}
              </small>
            </span>
          </button>

          {/* Only a group the user picked goes with a mode switch; without one the native side chooses. */}
          <RoutingCard controller={routing} disabled={routingDisabled} ruleGroup={chosenGroup ?? undefined} />

          <div className="shortcuts">
            <button type="button" className="card shortcut" onClick={() => frame.openPage('plans')}>
              <Signal size={18} aria-hidden="true" />
              <strong>{view.subscription ? formatGigabytes(traffic?.remaining_bytes) : SHORTCUTS.viewPlans}</strong>
              <small>{view.subscription ? SHORTCUTS.remaining : SHORTCUTS.findPlan}</small>
            </button>
            <button
              type="button"
              className="card shortcut"
              {...heldButton(!connected || busy, () => void frame.runAction('check_connection'))}
            >
              <RefreshCw size={18} className={action === 'check_connection' ? 'spin' : undefined} aria-hidden="true" />
              <strong>{action === 'check_connection' ? SHORTCUTS.checking : SHORTCUTS.check}</strong>
              <small>{SHORTCUTS.checkSmall}</small>
            </button>
          </div>

          <section className="card traffic-card">
            <header>
              <h2>{TRAFFIC.title}</h2>
              <button
                type="button"
                className="icon-button"
                aria-label={TRAFFIC.sync}
                {...heldButton(!view.logged_in || busy, () => void frame.runAction('refresh'))}
              >
                <RefreshCw size={15} className={action === 'refresh' ? 'spin' : undefined} aria-hidden="true" />
              </button>
            </header>
            <p className="traffic-amount">
              {view.subscription
                ? TRAFFIC.used + formatGigabytes(traffic?.used_bytes) + TRAFFIC.separator + formatGigabytes(traffic?.total_bytes)
                : TRAFFIC.signedOut}
            </p>
            {view.logged_in && view.synced_at !== null && (
              <p className="traffic-synced muted">{TRAFFIC.syncedAt + ' ' + clockTime(view.synced_at)}</p>
            )}
            <progress
              className={'usage-bar' + (percent >= 90 ? ' low' : '')}
              aria-label={TRAFFIC.bar}
              max={100}
              value={Math.round(percent)}
            />
          </section>
        </div>

        <NodePanel
          frame={frame}
          mode={mode}
          search={search}
          onSearch={setSearch}
          region={region}
          onRegion={setRegion}
          chosenGroup={chosenGroup}
          onChooseGroup={chooseGroup}
          searchRef={searchRef}
        />
      </div>
    </div>
  );
}
