import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowDownToLine, RefreshCw, X } from 'lucide-react';
import { callCommand, errorText, inShell } from '../../api/bridge';
import { updateTexts as t } from '../../texts/update';
import { useModal } from '../account/useModal';
import { heldButton } from '../../app/heldButton';
import { PollRevision } from '../../app/polled';
import { useScrollStops } from '../../app/useScrollStops';
import { formatChecked, initialUpdateStatus, isRunning, percentage, progressLine, statusLine, type UpdateStatus } from './updateLogic';
import '../account/common.css';
import './update.css';

export interface UpdatePanelProps {
  /** The application's own version, from the snapshot. */
  version: string;
  /** True while the help page is shown: the update section is part of it. */
  settings: boolean;
  /** True while the sign-in dialog is open or an App action runs. */
  blocked: boolean;
}

type ButtonCommand = 'show_update' | 'dismiss_update' | 'check_updates' | 'install_update';

export function UpdatePanel({ version, settings, blocked }: UpdatePanelProps) {
  const shell = inShell();
  const [status, setStatus] = useState<UpdateStatus>(initialUpdateStatus);
  const [working, setWorking] = useState(false);
  const busy = useRef(false);
  const seq = useRef(0);
  const polling = useRef(false);
  const mounted = useRef(false);
  const [revision] = useState(() => new PollRevision());
  const running = isRunning(status);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // A poll's answer: an unchanged status is not sent again, and nothing renders.
  const take = useCallback(
    (reply: unknown) => {
      const polled = revision.read<UpdateStatus>(reply);
      const record = polled.record;
      if (record === undefined) return;
      polled.hold();
      setStatus(record);
    },
    [revision],
  );

  // The steady poll: never overlaps itself, pauses while a button's command
  // runs, and drops an answer that straddles one.
  useEffect(() => {
    if (!shell) return undefined;
    const poll = () => {
      if (polling.current || busy.current) return;
      const mine = seq.current;
      polling.current = true;
      callCommand<unknown>('update_snapshot', revision.args())
        .then(
          (reply) => {
            if (mounted.current && !busy.current && mine === seq.current) take(reply);
          },
          () => undefined,
        )
        .finally(() => {
          polling.current = false;
        });
    };
    poll();
    const timer = window.setInterval(poll, 1000);
    return () => window.clearInterval(timer);
  }, [shell, take]);

  // While an update runs, progress is read twice a second and every answer
  // is shown, even while install_update itself has not answered yet.
  useEffect(() => {
    if (!shell || !running) return undefined;
    const timer = window.setInterval(() => {
      callCommand<unknown>('update_snapshot', revision.args()).then(
        (reply) => {
          if (mounted.current) take(reply);
        },
        () => undefined,
      );
    }, 500);
    return () => window.clearInterval(timer);
  }, [shell, running, revision, take]);

  const run = useCallback(async (name: ButtonCommand) => {
    if (busy.current) return;
    busy.current = true;
    seq.current += 1;
    // What is shown next comes from this command, not from a poll.
    revision.forget();
    setWorking(true);
    if (name === 'install_update') setStatus((s) => ({ ...s, phase: 'downloading', error: null }));
    try {
      const reply = await callCommand<UpdateStatus>(name);
      if (mounted.current) setStatus(reply);
    } catch (failure) {
      if (mounted.current) setStatus((s) => ({ ...s, phase: 'error', error: errorText(failure) }));
    } finally {
      busy.current = false;
      if (mounted.current) setWorking(false);
    }
  }, [revision]);

  const runningRef = useRef(running);
  runningRef.current = running;
  const onEscape = () => {
    if (!runningRef.current && !busy.current) void run('dismiss_update');
  };
  const dialogRef = useModal(status.prompt && !blocked, onEscape);
  const progressRef = useRef<HTMLDivElement>(null);
  const notesRef = useRef<HTMLParagraphElement>(null);

  // While an update runs the dialog has no control to hold focus: the buttons
  // are gone, and a dialog opened now would focus (and ring) its whole box.
  // Focus rests on the progress instead.
  useEffect(() => {
    const dialog = dialogRef.current;
    const progress = progressRef.current;
    if (!running || !dialog || !dialog.open || !progress) return;
    const active = document.activeElement;
    if (active === dialog || !dialog.contains(active)) progress.focus();
  });

  // When the update fails the progress that held the focus goes away; the
  // focus goes to what the user can do next, the retry.
  const installRef = useRef<HTMLButtonElement>(null);
  const wasRunning = useRef(running);
  useEffect(() => {
    const dialog = dialogRef.current;
    if (wasRunning.current && !running && dialog && dialog.open) {
      const active = document.activeElement;
      if (active === null || active === document.body || active === dialog || !dialog.contains(active)) installRef.current?.focus();
    }
    wasRunning.current = running;
  });

  const checking = status.phase === 'checking';
  const percent = percentage(status);
  const notes = status.release?.notes ?? '';
  useScrollStops(notesRef, '.update-notes', notes);

  return (
    <>
      {settings && (
        <section className="card update-settings" aria-label={t.section}>
          <div className="update-settings-text">
            <h2>{t.section}</h2>
            <p className="update-status-line">{statusLine(status, working)}</p>
            <p className="update-schedule">
              {t.schedule}
              {status.last_checked !== null && status.last_checked !== undefined
                ? t.lastCheckedPrefix + formatChecked(status.last_checked)
                : ''}
            </p>
          </div>
          <div className="update-settings-actions">
            {status.release && (
              <button type="button" className="button secondary" {...heldButton(working || running || checking, () => void run('show_update'))}>
                <ArrowDownToLine size={16} aria-hidden="true" />
                {t.show}
              </button>
            )}
            <button
              type="button"
              className="button secondary"
              {...heldButton(working || running || checking || !shell, () => void run('check_updates'))}
            >
              <RefreshCw size={16} className={checking || working ? 'spin' : undefined} aria-hidden="true" />
              {t.checkNow}
            </button>
          </div>
        </section>
      )}
      <dialog ref={dialogRef} className="login-dialog update-dialog" aria-labelledby="update-title">
        {!running && (
          <button type="button" className="icon-button dialog-close" aria-label={t.later} {...heldButton(working, () => void run('dismiss_update'))}>
            <X size={18} aria-hidden="true" />
          </button>
        )}
        <img className="update-icon" src="/vellmora-icon.png" alt={t.iconAlt} width={72} height={72} />
        <h2 id="update-title">{running ? t.headingRunning : t.headingAvailable}</h2>
        <p className="update-versions">{'v' + version + t.arrow + (status.release?.version ?? '')}</p>
        {notes !== '' && (
          <p className="update-notes" ref={notesRef}>
            {notes}
          </p>
        )}
        {status.error && (
          <p className="dialog-alert" role="alert">
            {status.error}
          </p>
        )}
        {running ? (
          <div className="update-progress" ref={progressRef} tabIndex={-1}>
            <p>{progressLine(status)}</p>
            {status.phase === 'downloading' && (
              <progress max={100} value={percent ?? undefined} aria-label={t.progressLabel} />
            )}
          </div>
        ) : (
          <>
            <p className="update-confirm">{t.confirm}</p>
            <div className="dialog-actions">
              <button type="button" className="button secondary" {...heldButton(working, () => void run('dismiss_update'))}>
                {t.postpone}
              </button>
              <button type="button" className="button primary" ref={installRef} {...heldButton(working, () => void run('install_update'))}>
                <ArrowDownToLine size={16} aria-hidden="true" />
                {status.error ? t.retry : t.install}
              </button>
            </div>
          </>
        )}
      </dialog>
    </>
  );
}

export default UpdatePanel;
