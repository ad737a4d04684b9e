import { ArrowRight, ArrowUpRight, ChevronRight, LogOut, UserRound } from 'lucide-react';
import type { Frame } from '../../app/frame';
import { formatDate, formatGigabytes } from '../../format';
import { StatusCard } from '../home/StatusCard';
import { accountTexts as t } from '../../texts/account';
import { devicesLine } from './accountLogic';
import { heldButton } from '../../app/heldButton';
import './common.css';
import './account.css';
import { PageHeading } from './PageHeading';

export interface AccountPageProps {
  frame: Frame;
}

export function AccountPage({ frame }: AccountPageProps) {
  const { view } = frame;
  const busy = frame.action !== '';
  const subscription = view.subscription;

  const expiry = subscription
    ? subscription.expires_at !== undefined && subscription.expires_at !== null && subscription.expires_at !== ''
      ? formatDate(subscription.expires_at)
      : t.noFixedExpiry
    : t.none;

  return (
    <section className="card page-card account-page" aria-labelledby="account-title">
      <PageHeading titleId="account-title" eyebrow={t.pageEyebrow} title={t.pageTitle} lead={t.pageLead} icon={<UserRound size={26} />} />

      {view.logged_in ? (
        <>
          <div className="account-profile">
            <span className="account-avatar large" aria-hidden="true">
              <UserRound size={30} />
            </span>
            <div className="account-who">
              <strong>{view.profile?.name || t.signedInUser}</strong>
              <span>{view.profile?.email || t.syncingProfile}</span>
            </div>
            <button type="button" className="button secondary" {...heldButton(busy, () => void frame.runAction('logout'))}>
              <LogOut size={16} aria-hidden="true" />
              {t.logout}
            </button>
          </div>

          <dl className="account-facts">
            <div>
              <dt>{t.currentPlan}</dt>
              <dd>{subscription?.plan_name || t.noPlan}</dd>
            </div>
            <div>
              <dt>{t.expiry}</dt>
              <dd>{expiry}</dd>
            </div>
            <div>
              <dt>{t.remaining}</dt>
              <dd>{subscription ? formatGigabytes(subscription.traffic?.remaining_bytes) : t.none}</dd>
            </div>
            <div>
              <dt>{t.devices}</dt>
              <dd>{devicesLine(subscription?.registered_device_count, subscription?.registered_device_limit)}</dd>
            </div>
          </dl>

          <StatusCard frame={frame} compact />

          <div className="account-manage">
            <button type="button" className="button primary" onClick={() => frame.openPage('plans')}>
              {t.manage}
              <ArrowUpRight size={16} aria-hidden="true" />
            </button>
            <p className="account-note">{t.manageNote}</p>
          </div>
        </>
      ) : (
        <div className="account-signed-out">
          <img src="/vellmora.png" alt={t.signedOutMascotAlt} width={180} height={180} />
          <p>{t.signedOutLine}</p>
          <button type="button" className="button primary" {...heldButton(busy, () => void frame.runAction('begin_browser_login'))}>
            {t.signIn}
            <ArrowRight size={16} aria-hidden="true" />
          </button>
        </div>
      )}
    </section>
  );
}

export interface AccountButtonProps {
  frame: Frame;
}

/** The sidebar's account button: the account page when signed in, else a sign-in. */
export function AccountButton({ frame }: AccountButtonProps) {
  const { view } = frame;
  const label = view.logged_in ? t.buttonSignedIn : t.buttonSignedOut;
  const name = (typeof view.profile?.name === 'string' && view.profile.name) || t.welcome;
  return (
    <button
      type="button"
      className={'account-button' + (frame.page === 'account' ? ' active' : '')}
      onClick={() => (view.logged_in ? frame.openPage('account') : void frame.runAction('begin_browser_login'))}
    >
      <span className="account-avatar" aria-hidden="true">
        <UserRound size={18} />
      </span>
      <span className="account-lines">
        <strong>{name}</strong>
        <small>{label}</small>
      </span>
      <ChevronRight size={16} aria-hidden="true" />
    </button>
  );
}

export default AccountPage;
