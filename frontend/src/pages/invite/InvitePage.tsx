import { useCallback, useEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { ArrowRight, ArrowUpRight, ChevronLeft, ChevronRight, Copy, Gift, LoaderCircle, RefreshCw, Sparkles, TriangleAlert, Users } from 'lucide-react';
import { callCommand, errorText } from '../../api/bridge';
import { NAVIGATION_HOST } from '../../api/links';
import type { Frame } from '../../app/frame';
import { inviteTexts as t } from '../../texts/invite';
import { formatMoney } from '../store/storeLogic';
import { currentCode, formatSeconds, inviteLink, newCode, pagerOf, rateLine, type DetailsPage, type InviteIndex } from './inviteLogic';
import '../account/common.css';
import './invite.css';
import { PageHeading } from '../account/PageHeading';
import { heldButton } from '../../app/heldButton';
import { announce } from '../../app/Announcer';

export interface InvitePageProps {
  frame: Frame;
}

const NAVIGATION_ROOT = `https://${NAVIGATION_HOST}/`;

export function InvitePage({ frame }: InvitePageProps) {
  const { view } = frame;
  const loggedIn = view.logged_in;
  const email = view.profile?.email ?? '';

  const [index, setIndex] = useState<InviteIndex | null>(null);
  const [details, setDetails] = useState<DetailsPage | null>(null);
  const [indexLoading, setIndexLoading] = useState(false);
  const [detailsLoading, setDetailsLoading] = useState(false);
  const [indexError, setIndexError] = useState('');
  const [detailsError, setDetailsError] = useState('');
  const [chosen, setChosen] = useState('');
  const [qr, setQr] = useState('');
  const [qrFailed, setQrFailed] = useState(false);
  const [success, setSuccess] = useState('');
  // Said through the page's standing live region: the line arrives with its words.
  useEffect(() => {
    if (success) announce(success);
  }, [success]);
  const [shareError, setShareError] = useState('');
  const [generating, setGenerating] = useState(false);

  const pageGen = useRef(0);
  const qrGen = useRef(0);
  const indexSeq = useRef(0);
  const indexLoadSeq = useRef(0);
  const detailsSeq = useRef(0);
  const generatingRef = useRef(false);
  const indexRef = useRef(index);
  indexRef.current = index;

  const loadIndex = useCallback(async () => {
    const gen = pageGen.current;
    const mine = ++indexSeq.current;
    indexLoadSeq.current = mine;
    setIndexLoading(true);
    setIndexError('');
    try {
      const reply = await callCommand<InviteIndex>('invite_request', { action: 'index' });
      if (gen === pageGen.current && mine === indexSeq.current) setIndex(reply ?? null);
    } catch (failure) {
      if (gen === pageGen.current && mine === indexSeq.current) {
        setIndex(null);
        setIndexError(errorText(failure));
      }
    } finally {
      // A generate call makes this answer stale but must not leave the
      // loading mark behind; only a newer load owns it then.
      if (gen === pageGen.current && mine === indexLoadSeq.current) setIndexLoading(false);
    }
  }, []);

  const loadDetails = useCallback(async (page: number) => {
    const gen = pageGen.current;
    const mine = ++detailsSeq.current;
    setDetailsLoading(true);
    setDetailsError('');
    try {
      const reply = await callCommand<DetailsPage>('invite_request', { action: 'details', page });
      if (gen === pageGen.current && mine === detailsSeq.current) setDetails(reply ?? null);
    } catch (failure) {
      if (gen === pageGen.current && mine === detailsSeq.current) {
        setDetails(null);
        setDetailsError(errorText(failure));
      }
    } finally {
      if (gen === pageGen.current && mine === detailsSeq.current) setDetailsLoading(false);
    }
  }, []);

  useEffect(() => {
    pageGen.current += 1;
    generatingRef.current = false;
    setGenerating(false);
    setIndex(null);
    setDetails(null);
    setChosen('');
    setQr('');
    setSuccess('');
    setShareError('');
    setIndexError('');
    setDetailsError('');
    setIndexLoading(false);
    setDetailsLoading(false);
    if (loggedIn) {
      void loadIndex();
      void loadDetails(1);
    }
    return () => {
      pageGen.current += 1;
    };
  }, [loggedIn, email, loadIndex, loadDetails]);

  const code = loggedIn ? currentCode(index?.codes, chosen) : '';
  const link = code ? inviteLink(NAVIGATION_ROOT, code) : '';

  useEffect(() => {
    const mine = ++qrGen.current;
    setQr('');
    setQrFailed(false);
    setSuccess('');
    setShareError('');
    if (!link) return;
    QRCode.toDataURL(link, { width: 220, margin: 2 }).then(
      (image) => {
        if (mine === qrGen.current) setQr(image);
      },
      () => {
        if (mine !== qrGen.current) return;
        setQrFailed(true);
        setShareError(t.qrError);
      },
    );
  }, [link, loggedIn]);

  const rules = index?.rules ?? {};
  const canGenerate = rules.can_generate === true;
  const registrationOpen = rules.registration_open !== false;

  const generate = async () => {
    if (generatingRef.current || indexLoading || !canGenerate) return;
    const gen = pageGen.current;
    const before = indexRef.current;
    generatingRef.current = true;
    setGenerating(true);
    indexSeq.current += 1;
    setIndexError('');
    setSuccess('');
    try {
      const reply = await callCommand<InviteIndex>('invite_request', { action: 'generate' });
      if (gen !== pageGen.current) return;
      setIndex(reply ?? null);
      const fresh = reply ? newCode(before, reply) : '';
      if (fresh) setChosen(fresh);
    } catch (failure) {
      if (gen !== pageGen.current) return;
      // A code may have been created despite the error: list the codes first.
      await loadIndex();
      if (gen !== pageGen.current) return;
      setIndexError(errorText(failure) + t.generateFailedSuffix);
    } finally {
      if (gen === pageGen.current) {
        generatingRef.current = false;
        setGenerating(false);
      }
    }
  };

  const copy = async () => {
    const gen = pageGen.current;
    const q = qrGen.current;
    try {
      await navigator.clipboard.writeText(link);
      if (gen !== pageGen.current || q !== qrGen.current) return;
      setSuccess(t.copied);
      setShareError('');
    } catch {
      if (gen === pageGen.current) setShareError(t.copyFailed);
    }
  };

  const openCentre = () => {
    const gen = pageGen.current;
    callCommand('open_link', { target: 'invite' }).catch((failure) => {
      if (gen === pageGen.current) setShareError(errorText(failure));
    });
  };

  const refresh = () => {
    void loadIndex();
    void loadDetails(1);
  };

  const heading = (
    <PageHeading titleId="invite-title" eyebrow={t.eyebrow} title={t.title} lead={t.lead} icon={<Users size={26} />} />
  );

  if (!loggedIn) {
    return (
      <section className="card page-card invite-page" aria-labelledby="invite-title">
        {heading}
        <div className="invite-signed-out">
          <span className="invite-signed-out-icon" aria-hidden="true">
            <Gift size={30} />
          </span>
          <h3>{t.signedOutTitle}</h3>
          <p>{t.signedOutText}</p>
          <button type="button" className="button primary" {...heldButton(frame.action !== '', () => void frame.runAction('begin_browser_login'))}>
            {t.signIn}
            <ArrowRight size={16} aria-hidden="true" />
          </button>
        </div>
      </section>
    );
  }

  const stats = index?.stats ?? {};
  const codes = (index?.codes ?? []).filter((c) => typeof c.code === 'string' && c.code !== '');
  const current = codes.find((c) => c.code === code);
  const rate = rateLine(rules.commission_rates);
  const pager = details ? pagerOf(details) : null;
  const items = details && Array.isArray(details.items) ? details.items : [];

  return (
    <section className="card page-card invite-page" aria-labelledby="invite-title">
      {heading}
      <div className="invite-toolbar">
        <p>{t.toolbarHint}</p>
        <button type="button" className="button secondary" {...heldButton(generating || indexLoading || detailsLoading, refresh)}>
          <RefreshCw size={16} className={indexLoading || detailsLoading ? 'spin' : undefined} aria-hidden="true" />
          {t.refresh}
        </button>
      </div>

      {indexError && (
        <div className="page-alert" role="alert">
          <TriangleAlert size={18} aria-hidden="true" />
          <span>{indexError}</span>
        </div>
      )}
      {indexLoading && !index && (
        <p className="invite-loading">
          <LoaderCircle size={16} className="spin" aria-hidden="true" /> {t.loadingIndex}
        </p>
      )}

      {index && (
        <>
          <section className="invite-stats" aria-label={t.stats}>
            <div>
              <span>{t.registered}</span>
              <strong>
                {String(stats.registered ?? 0)}
                <small>{t.peopleSuffix}</small>
              </strong>
            </div>
            <div>
              <span>{t.totalCommission}</span>
              <strong>{formatMoney(stats.total_commission)}</strong>
            </div>
            <div>
              <span>{t.pendingCommission}</span>
              <strong>{formatMoney(stats.pending_commission)}</strong>
            </div>
            <div>
              <span>{t.availableCommission}</span>
              <strong>{formatMoney(stats.available_commission)}</strong>
            </div>
          </section>

          {!registrationOpen && <p className="invite-closed">{t.registrationClosed}</p>}

          <div className="invite-share">
            <section className="invite-panel share-panel" aria-labelledby="invite-link-title">
              <div className="invite-panel-head">
                <h3 id="invite-link-title">{t.myLink}</h3>
                <button
                  type="button"
                  className="button secondary"
                  {...heldButton(generating || indexLoading || !canGenerate, () => void generate())}
                >
                  <Sparkles size={16} aria-hidden="true" />
                  {generating ? t.generating : t.generate}
                </button>
              </div>
              <p className="invite-hint">{rules.reusable ? t.reusable : t.singleUse}</p>
              {current ? (
                <>
                  <fieldset className="choice-group invite-codes" disabled={generating}>
                    <legend>{t.codes}</legend>
                    {codes.map((c) => (
                      <label key={c.code} className={'choice' + (c.code === code ? ' selected' : '')}>
                        <input type="radio" name="invite-code" value={c.code} checked={c.code === code} onChange={() => setChosen(c.code ?? '')} />
                        <span className="invite-code">{c.code}</span>
                        <small>
                          {t.createdAt + ' ' + formatSeconds(c.created_at) + ' ' + t.visitsPrefix + String(c.visits ?? 0) + t.visitsSuffix}
                        </small>
                      </label>
                    ))}
                  </fieldset>
                  <label className="field">
                    <span id="invite-link-field">{t.linkField}</span>
                    {/* Named by its label's words alone: a field inside its label
                        would otherwise have its value read as part of its name. */}
                    <input type="text" readOnly value={link} aria-labelledby="invite-link-field" onFocus={(e) => e.currentTarget.select()} />
                  </label>
                  <button type="button" className="button primary" {...heldButton(!registrationOpen || generating, () => void copy())}>
                    <Copy size={16} aria-hidden="true" />
                    {t.copy}
                  </button>
                </>
              ) : (
                <p className="invite-hint">{canGenerate ? t.noCodeCanGenerate : t.noCode}</p>
              )}
              {success && (
                <p className="invite-success">
                  {success}
                </p>
              )}
              {shareError && (
                <p className="invite-share-error" role="alert">
                  {shareError}
                </p>
              )}
              <p className="invite-count">
                {t.codeCountPrefix + String(codes.length) + t.codeCountSeparator + ' ' + String(rules.generation_limit ?? 0)}
                {!canGenerate && registrationOpen ? t.limitReached : ''}
              </p>
            </section>
            {current && (
              <figure className="invite-qr">
                {qr ? (
                  <img src={qr} alt={t.qrAlt} width={220} height={220} />
                ) : (
                  <span className="invite-qr-placeholder">{qrFailed ? t.qrFailed : t.qrLoading}</span>
                )}
                <figcaption>{t.qrCaption}</figcaption>
              </figure>
            )}
          </div>

          <section className="invite-panel" aria-labelledby="invite-rules-title">
            <h3 id="invite-rules-title">{t.rules}</h3>
            {rate && <p className="invite-rate">{rate}</p>}
            <p className="invite-hint">{t.rulesNote}</p>
            <button type="button" className="button secondary" onClick={openCentre}>
              {t.inviteCentre}
              <ArrowUpRight size={16} aria-hidden="true" />
            </button>
          </section>
        </>
      )}

      <section className="invite-panel invite-history" aria-labelledby="invite-history-title">
        <h3 id="invite-history-title">{t.history}</h3>
        {detailsLoading ? (
          <p className="invite-loading">
            <LoaderCircle size={16} className="spin" aria-hidden="true" /> {t.loadingDetails}
          </p>
        ) : detailsError ? (
          <div className="page-alert" role="alert">
            <TriangleAlert size={18} aria-hidden="true" />
            <span>{detailsError}</span>
            <button type="button" className="link-button" onClick={() => void loadDetails(1)}>
              {t.retryDetails}
            </button>
          </div>
        ) : details ? (
          <>
            {items.length > 0 ? (
              <table className="invite-table">
                <thead>
                  <tr>
                    <th scope="col">{t.columnTime}</th>
                    <th scope="col">{t.columnOrder}</th>
                    <th scope="col">{t.columnCommission}</th>
                  </tr>
                </thead>
                <tbody>
                  {items.map((item, i) => (
                    <tr key={String(item.id ?? i)}>
                      <td>{formatSeconds(item.created_at)}</td>
                      <td>{formatMoney(item.order_amount)}</td>
                      <td>{formatMoney(item.commission)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : (
              <p className="invite-hint">{t.noRecords}</p>
            )}
            {pager?.shown && (
              <nav className="invite-pager" aria-label={t.pager}>
                <button type="button" className="button secondary" {...heldButton(!pager.hasPrevious, () => void loadDetails(pager.page - 1))}>
                  <ChevronLeft size={16} aria-hidden="true" />
                  {t.previous}
                </button>
                <span>{pager.text}</span>
                <button type="button" className="button secondary" {...heldButton(!pager.hasNext, () => void loadDetails(pager.page + 1))}>
                  {t.next}
                  <ChevronRight size={16} aria-hidden="true" />
                </button>
              </nav>
            )}
          </>
        ) : null}
      </section>
    </section>
  );
}

export default InvitePage;
