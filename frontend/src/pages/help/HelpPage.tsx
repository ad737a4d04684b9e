import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowUpRight, Check, Compass, Copy, LifeBuoy, Monitor, RefreshCw, ShieldCheck, TriangleAlert } from 'lucide-react';
import { callCommand, errorText, inShell } from '../../api/bridge';
import type { DesktopSettings } from '../../api/types';
import type { Frame } from '../../app/frame';
import { INTERVAL_CHOICES, intervalLabel, syncTimeLabel } from '../../format';
import { helpTexts as t } from '../../texts/help';
import { diagnosticsText } from './diagnostics';
import '../account/common.css';
import './help.css';
import { PageHeading } from '../account/PageHeading';
import { heldButton } from '../../app/heldButton';

export interface HelpPageProps {
  frame: Frame;
}

const COPIED_MS = 2000;
let copiedTimer: number | undefined;

function StartupSettings() {
  const shell = inShell();
  const [settings, setSettings] = useState<DesktopSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const busy = useRef(false);
  const seq = useRef(0);
  const mounted = useRef(false);

  const read = useCallback(() => {
    if (!inShell() || busy.current) return;
    const mine = ++seq.current;
    callCommand<DesktopSettings>('desktop_settings').then(
      (reply) => {
        if (!mounted.current || mine !== seq.current) return;
        setSettings(reply);
        setError('');
      },
      (failure) => {
        if (!mounted.current || mine !== seq.current) return;
        setSettings(null);
        setError(errorText(failure));
      },
    );
  }, []);

  // Read afresh on every visit and whenever the window gains focus, so a
  // change made in the system's own settings shows up.
  useEffect(() => {
    mounted.current = true;
    read();
    window.addEventListener('focus', read);
    return () => {
      mounted.current = false;
      window.removeEventListener('focus', read);
    };
  }, [read]);

  const toggle = async () => {
    if (!settings || busy.current) return;
    busy.current = true;
    seq.current += 1;
    setSaving(true);
    setError('');
    try {
      const reply = await callCommand<DesktopSettings>('set_autostart', { enabled: !settings.autostart_enabled });
      if (mounted.current) setSettings(reply);
    } catch (failure) {
      // The change may have been applied in part: show what the system says now.
      let real: DesktopSettings | null = null;
      try {
        real = await callCommand<DesktopSettings>('desktop_settings');
      } catch {
        real = null;
      }
      if (mounted.current) {
        setSettings(real);
        setError(errorText(failure));
      }
    } finally {
      busy.current = false;
      if (mounted.current) setSaving(false);
    }
  };

  const state = saving ? t.saving : !shell ? t.inClient : settings ? (settings.autostart_enabled ? t.on : t.off) : error ? t.readFailed : t.reading;
  const on = settings?.autostart_enabled === true;

  return (
    <section className="help-setting" aria-labelledby="startup-title">
      <h3 className="help-setting-caption">{t.startupSection}</h3>
      <div className="help-setting-row">
        <div>
          <strong id="startup-title">{t.autostart}</strong>
          <p>{t.autostartText}</p>
        </div>
        <span className="help-state">{state}</span>
        <button
          type="button"
          role="switch"
          aria-checked={on}
          aria-labelledby="startup-title"
          className={'switch' + (on ? ' is-on' : '')}
          {...heldButton(!shell || !settings || saving, () => void toggle())}
        >
          <span className="switch-knob" aria-hidden="true" />
        </button>
      </div>
      <p className="help-hint">{settings && settings.background_available === false ? t.noTray : t.tray}</p>
      {error && (
        <div className="page-alert" role="alert">
          <TriangleAlert size={18} aria-hidden="true" />
          <span>{error}</span>
          <button type="button" className="link-button" {...heldButton(saving, read)}>
            {t.readAgain}
          </button>
        </div>
      )}
    </section>
  );
}

function SubscriptionSettings({ frame }: { frame: Frame }) {
  const { nodes } = frame;
  const seconds = nodes.view.subscription_interval_seconds;
  // A value set elsewhere that is not one of the offered choices is still shown as it is.
  const offered: readonly number[] = INTERVAL_CHOICES;
  const choices = offered.includes(seconds) ? offered : [...offered, seconds];
  const disabled =
    frame.action !== '' ||
    frame.routing.busy ||
    !nodes.ready ||
    nodes.subscriptionPending !== '' ||
    nodes.view.loading ||
    nodes.view.testing ||
    nodes.pending !== null;
  const state = nodes.subscriptionPending === 'interval' ? t.saving : nodes.ready ? t.deviceOnly : t.readingSettings;

  return (
    <section className="help-setting" aria-labelledby="interval-title">
      <h3 className="help-setting-caption">{t.subscriptionSection}</h3>
      <div className="help-setting-row wraps">
        <div>
          <strong>{t.subscription}</strong>
          <p>{t.intervalText}</p>
        </div>
        <span className="help-state">{state}</span>
        <label className="help-select">
          <span id="interval-title" className="visually-hidden">
            {t.interval}
          </span>
          <select
            aria-labelledby="interval-title"
            value={String(seconds)}
            // Off while busy, yet still holding the focus: a change is refused and the list shows the value in force.
            aria-disabled={disabled ? 'true' : undefined}
            onChange={(e) => {
              if (!disabled) void nodes.setSubscriptionInterval(Number(e.target.value));
            }}
          >
            {choices.map((s) => (
              <option key={s} value={String(s)}>
                {intervalLabel(s)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p className="help-hint">{t.lastSyncPrefix + syncTimeLabel(nodes.view.subscription_synced_at) + t.lastSyncSuffix}</p>
      {nodes.subscriptionError && (
        <div className="page-alert" role="alert">
          <TriangleAlert size={18} aria-hidden="true" />
          <span>{nodes.subscriptionError}</span>
        </div>
      )}
      {!nodes.ready && nodes.error && (
        <div className="page-alert" role="alert">
          <TriangleAlert size={18} aria-hidden="true" />
          <span>{nodes.error}</span>
        </div>
      )}
    </section>
  );
}

export function HelpPage({ frame }: HelpPageProps) {
  const { view } = frame;

  const copyDiagnostics = async () => {
    try {
      await navigator.clipboard.writeText(diagnosticsText(view));
      frame.setCopied(true);
      window.clearTimeout(copiedTimer);
      // The mark belongs to the frame, so it is cleared even if the page is left.
      copiedTimer = window.setTimeout(() => frame.setCopied(false), COPIED_MS);
    } catch {
      frame.setError(t.copyFailed);
    }
  };

  const cards = [
    { icon: <ShieldCheck size={20} />, title: t.syncTitle, text: t.syncText },
    { icon: <Monitor size={20} />, title: t.proxyTitle, text: t.proxyText },
    { icon: <RefreshCw size={20} />, title: t.troubleTitle, text: t.troubleText },
    { icon: <Compass size={20} />, title: t.aboutTitle, text: 'v' + view.version + t.aboutSuffix },
  ];

  return (
    <section className="card page-card help-page" aria-labelledby="help-title">
      <PageHeading titleId="help-title" eyebrow={t.eyebrow} title={t.title} lead={t.lead} icon={<LifeBuoy size={26} />} />

      <div className="help-settings">
        <StartupSettings />
        <SubscriptionSettings frame={frame} />
      </div>

      <div className="help-cards">
        {cards.map((card) => (
          <article key={card.title} className="help-card">
            <span className="help-card-icon" aria-hidden="true">
              {card.icon}
            </span>
            <h3>{card.title}</h3>
            <p>{card.text}</p>
          </article>
        ))}
      </div>

      <div className="help-actions">
        <button type="button" className="button secondary" onClick={() => void frame.openLink('navigation')}>
          <Compass size={16} aria-hidden="true" />
          {t.navigation}
          <ArrowUpRight size={14} aria-hidden="true" />
        </button>
        <button type="button" className="button secondary" onClick={() => void frame.openLink('support')}>
          <LifeBuoy size={16} aria-hidden="true" />
          {t.support}
          <ArrowUpRight size={14} aria-hidden="true" />
        </button>
        <button type="button" className="button primary" onClick={() => void copyDiagnostics()}>
          {frame.copied ? <Check size={16} aria-hidden="true" /> : <Copy size={16} aria-hidden="true" />}
          {t.copyDiagnostics}
        </button>
      </div>
      <p className="help-hint">{t.diagnosticsNote}</p>
    </section>
  );
}

export default HelpPage;
