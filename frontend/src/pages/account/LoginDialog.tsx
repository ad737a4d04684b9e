import { ArrowRight, ArrowUpRight, LoaderCircle, X } from 'lucide-react';
import type { Frame } from '../../app/frame';
import { accountTexts as t } from '../../texts/account';
import { dialogHeading, dialogLine } from './accountLogic';
import { useModal } from './useModal';
import { heldButton } from '../../app/heldButton';
import './common.css';
import './account.css';

export interface LoginDialogProps {
  frame: Frame;
}

/** Open exactly while a browser sign-in attempt exists. */
export function LoginDialog({ frame }: LoginDialogProps) {
  const login = frame.view.browser_login;
  const busy = frame.action !== '';

  // Escape never closes the dialog by itself: it cancels the attempt, and
  // the dialog closes when the reply no longer carries one.
  const dialogRef = useModal(login !== null, () => {
    if (frame.action === '') void frame.runAction('cancel_browser_login');
  });

  const registration = login?.registration === true;
  const phase = login?.phase ?? '';

  return (
    <dialog ref={dialogRef} className="login-dialog" aria-labelledby="login-title">
      {login && (
        <>
          <button
            type="button"
            className="icon-button dialog-close"
            aria-label={t.cancelLogin}
            {...heldButton(busy, () => void frame.runAction('cancel_browser_login'))}
          >
            <X size={18} aria-hidden="true" />
          </button>
          <img className="login-mascot" src="/vellmora.png" alt={t.mascotAlt} width={132} height={132} />
          <p className="eyebrow">{t.eyebrow}</p>
          <h2 id="login-title">{dialogHeading(login)}</h2>
          <p className="login-line">{dialogLine(login)}</p>
          {login.error && (
            <p className="dialog-alert" role="alert">
              {login.error}
            </p>
          )}
          {frame.error && (
            <p className="dialog-alert" role="alert">
              {frame.error}
            </p>
          )}
          {phase !== 'error' && (
            <p className="login-waiting">
              <LoaderCircle size={16} className="spin" aria-hidden="true" /> {t.waiting}
            </p>
          )}
          <div className="dialog-actions login-actions">
            {phase === 'waiting' && (
              <button type="button" className="button primary" {...heldButton(busy, () => void frame.runAction('reopen_browser_login'))}>
                {t.reopen}
                <ArrowUpRight size={16} aria-hidden="true" />
              </button>
            )}
            {phase === 'error' && (
              <button
                type="button"
                className="button primary"
                {...heldButton(busy, () => void frame.runAction('begin_browser_login', { registration }))}
              >
                {registration ? t.continueRegister : t.retryLogin}
                <ArrowRight size={16} aria-hidden="true" />
              </button>
            )}
          </div>
          {!registration && (
            <p className="login-register">
              {t.noAccount}
              <button
                type="button"
                className="link-button"
                {...heldButton(busy, () => void frame.runAction('begin_browser_login', { registration: true }))}
              >
                {t.register}
                <ArrowUpRight size={14} aria-hidden="true" />
              </button>
            </p>
          )}
          {registration && <p className="login-note">{t.registerNote}</p>}
          <p className="login-note">{t.credentialNote}</p>
        </>
      )}
    </dialog>
  );
}

export default LoginDialog;
