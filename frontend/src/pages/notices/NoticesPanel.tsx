import { useCallback, useEffect, useId, useRef, useState, type MouseEvent } from 'react';
import { Bell, ChevronDown, ChevronLeft, ChevronRight, CheckCheck, ExternalLink, RefreshCw, X } from 'lucide-react';
import { callCommand, errorText, inShell } from '../../api/bridge';
import { formatDate } from '../../format';
import { SERVICE_ORIGIN } from '../../api/links';
import { noticesTexts as t } from '../../texts/notices';
import { useModal } from '../account/useModal';
import { heldButton } from '../../app/heldButton';
import { tip } from '../../app/tip';
import { useScrollStops } from '../../app/useScrollStops';
import {
  READ_STATE_KEY,
  isUnread,
  loadReadState,
  mergeReadState,
  pageCount,
  renderNoticeBody,
  safeNoticeLink,
  type Notice,
  type NoticePage,
  type ReadState,
} from './noticesLogic';
import '../account/common.css';
import './notices.css';

const FETCH_EVERY_MS = 300_000;

function storedReadState(): ReadState {
  try {
    return loadReadState(window.localStorage.getItem(READ_STATE_KEY));
  } catch {
    // Storage switched off: marks then live only as long as the window.
    return {};
  }
}

interface CardProps {
  notice: Notice;
  expanded: boolean;
  read: boolean;
  onToggle: (notice: Notice) => void;
  onLink: (href: string | null) => void;
}

function NoticeCard({ notice, expanded, read, onToggle, onLink }: CardProps) {
  const id = String(notice.id);
  // Rendered when first opened, then kept until the text changes: the cards
  // sit in the closed dialog from the start, and parsing and sanitising every
  // body then would only delay the window's first paint.
  const rendered = useRef<{ content: string; html: string } | null>(null);
  const content = notice.content ?? '';
  if (expanded && rendered.current?.content !== content) rendered.current = { content, html: renderNoticeBody(content) };
  const body = expanded && rendered.current ? rendered.current.html : '';
  const image = safeNoticeLink(notice.image_url, SERVICE_ORIGIN);
  const bodyRef = useRef<HTMLDivElement>(null);
  // A code block that scrolls is named after its notice, as the detail around it is.
  useScrollStops(bodyRef, 'pre, table', body, notice.title);

  // The web view never follows a link from a notice: every click inside a
  // link is taken over and goes through the link check and the native opener.
  const onBodyClick = (event: MouseEvent<HTMLDivElement>) => {
    const anchor = (event.target as Element | null)?.closest?.('a');
    if (!anchor || !event.currentTarget.contains(anchor)) return;
    event.preventDefault();
    onLink(anchor.getAttribute('href'));
  };
  const suppressMiddle = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button === 1) event.preventDefault();
  };

  return (
    <article className={'notice-card' + (expanded ? ' expanded' : '')}>
      <button
        type="button"
        className="notice-summary"
        aria-expanded={expanded}
        aria-controls={'notice-' + id}
        onClick={() => onToggle(notice)}
      >
        <span className={'notice-dot' + (read ? ' read' : '')} aria-hidden="true" />
        <span className="notice-heading">
          <span className="notice-meta">
            <time>{formatDate(notice.published_at)}</time>
            {!read && <span className="notice-tag unread">{t.unread}</span>}
            {notice.level === 'critical' && <span className="notice-tag critical">{t.critical}</span>}
          </span>
          <span className="notice-title">{notice.title}</span>
        </span>
        <ChevronDown className="notice-chevron" size={18} aria-hidden="true" />
      </button>
      {expanded && (
        <div className="notice-detail" id={'notice-' + id} role="region" aria-label={notice.title}>
          <div
            className="notice-body"
            ref={bodyRef}
            onClick={onBodyClick}
            onAuxClick={suppressMiddle}
            onMouseDown={suppressMiddle}
            dangerouslySetInnerHTML={{ __html: body }}
          />
          {image && (
            <button type="button" className="button secondary notice-image" onClick={() => onLink(notice.image_url ?? null)}>
              <ExternalLink size={16} aria-hidden="true" />
              {t.image}
            </button>
          )}
        </div>
      )}
    </article>
  );
}

export function NoticesPanel() {
  const shell = inShell();
  const [open, setOpen] = useState(false);
  const [page, setPage] = useState(1);
  const [data, setData] = useState<NoticePage | null>(null);
  const [loading, setLoading] = useState(false);
  const [fetchError, setFetchError] = useState('');
  const [storageError, setStorageError] = useState('');
  const [readState, setReadState] = useState<ReadState>(storedReadState);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [fetched, setFetched] = useState(false);

  const seq = useRef(0);
  const inFlight = useRef(false);
  const mounted = useRef(false);
  const pageRef = useRef(page);
  pageRef.current = page;

  const fetchNotices = useCallback((force: boolean) => {
    if (!inShell()) return;
    if (!force && inFlight.current) return;
    const mine = ++seq.current;
    inFlight.current = true;
    setLoading(true);
    setFetchError('');
    callCommand<NoticePage>('fetch_notices', { page: pageRef.current }).then(
      (reply) => {
        if (!mounted.current || mine !== seq.current) return;
        setData(reply);
        setFetched(true);
        const ids = new Set((reply?.items ?? []).map((n) => String(n.id)));
        setExpanded((current) => (current !== null && ids.has(current) ? current : null));
      },
      (failure) => {
        if (!mounted.current || mine !== seq.current) return;
        setFetchError(errorText(failure));
      },
    ).finally(() => {
      if (!mounted.current || mine !== seq.current) return;
      inFlight.current = false;
      setLoading(false);
    });
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      inFlight.current = false;
    };
  }, []);

  // At mount and on every page change; forced, so an answer for the page
  // the user just left is dropped by the sequence number.
  useEffect(() => {
    fetchNotices(true);
  }, [page, fetchNotices]);

  useEffect(() => {
    const timer = window.setInterval(() => fetchNotices(false), FETCH_EVERY_MS);
    const onFocus = () => fetchNotices(false);
    window.addEventListener('focus', onFocus);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [fetchNotices]);

  const shown: Notice[] = data && data.page === page && Array.isArray(data.items) ? data.items : [];
  const unread = shown.filter((n) => isUnread(readState, n));
  const pages = pageCount(data?.total);

  const markRead = (notices: Notice[]) => {
    if (notices.length === 0) return;
    const next = mergeReadState(readState, notices);
    setReadState(next);
    try {
      window.localStorage.setItem(READ_STATE_KEY, JSON.stringify(next));
      setStorageError('');
    } catch {
      setStorageError(t.storageError);
    }
  };

  const openLink = (href: string | null) => {
    const url = safeNoticeLink(href, SERVICE_ORIGIN);
    if (!url) return;
    callCommand('open_notice_link', { url }).catch((failure) => {
      if (mounted.current) setFetchError(errorText(failure));
    });
  };

  const toggle = (notice: Notice) => {
    const id = String(notice.id);
    if (expanded === id) {
      setExpanded(null);
      return;
    }
    setExpanded(id);
    markRead([notice]);
  };

  const close = () => {
    setOpen(false);
    setPage(1);
    setExpanded(null);
  };

  const goTo = (next: number) => {
    setExpanded(null);
    setPage(next);
  };

  const dialogRef = useModal(open, close);
  const dotId = useId();

  const onDialogClick = (event: MouseEvent<HTMLDialogElement>) => {
    // A click on the backdrop lands on the dialog element itself.
    if (event.target === event.currentTarget) close();
  };

  return (
    <>
      <button
        type="button"
        className="notification-bell icon-button"
        aria-label={t.bell}
        aria-describedby={unread.length > 0 ? dotId : undefined}
        {...tip(unread.length > 0 ? t.bellUnread : t.bell)}
        onClick={() => {
          setOpen(true);
          fetchNotices(false);
        }}
      >
        <Bell size={18} aria-hidden="true" />
        {unread.length > 0 && (
          // Text inside as well: the bell's description is made of it.
          <span className="bell-dot" id={dotId} role="img" aria-label={t.unreadDot}>
            <span className="visually-hidden">{t.unreadDot}</span>
          </span>
        )}
      </button>
      <dialog ref={dialogRef} className="notifications-dialog" aria-labelledby="notices-title" onClick={onDialogClick}>
        <div className="notices-frame">
          <header className="notices-header">
            <span className="notices-symbol" aria-hidden="true">
              <Bell size={22} />
            </span>
            <div className="notices-heading">
              <p className="eyebrow">{t.eyebrow}</p>
              <h2 id="notices-title">{t.title}</h2>
              <p className="notices-lead">{t.lead}</p>
            </div>
            <button type="button" className="icon-button notices-close" aria-label={t.close} onClick={close}>
              <X size={18} aria-hidden="true" />
            </button>
          </header>
          <div className="notices-toolbar">
            <span className="notices-count">{data ? t.totalPrefix + String(data.total ?? 0) + t.totalSuffix : t.syncing}</span>
            <div className="notices-actions">
              <button type="button" className="button secondary" {...heldButton(unread.length === 0 || loading, () => markRead(shown))}>
                <CheckCheck size={16} aria-hidden="true" />
                {t.markPageRead}
              </button>
              <button
                type="button"
                className="button secondary"
                aria-label={t.refreshLabel}
                {...heldButton(!shell || loading, () => fetchNotices(false))}
              >
                <RefreshCw size={16} className={loading ? 'spin' : undefined} aria-hidden="true" />
                {t.refresh}
              </button>
            </div>
          </div>
          <div className="notices-list">
            {fetchError && (
              <p className="notices-alert" role="alert">
                {fetchError + (shown.length > 0 ? t.staleSuffix : '')}
              </p>
            )}
            {storageError && (
              <p className="notices-alert" role="alert">
                {storageError}
              </p>
            )}
            {!shell && <p className="notices-hint">{t.preview}</p>}
            {loading && shown.length === 0 && <p className="notices-hint">{t.loading}</p>}
            {fetched && !fetchError && data && data.page === page && shown.length === 0 && !loading && (
              <div className="notices-empty">
                <span className="notices-symbol" aria-hidden="true">
                  <Bell size={26} />
                </span>
                <strong>{t.emptyTitle}</strong>
                <p>{t.emptyText}</p>
              </div>
            )}
            {shown.map((notice) => (
              <NoticeCard
                key={String(notice.id)}
                notice={notice}
                expanded={expanded === String(notice.id)}
                read={!isUnread(readState, notice)}
                onToggle={toggle}
                onLink={openLink}
              />
            ))}
          </div>
          <footer className="notices-footer">
            <span>{t.footer}</span>
            <nav className="notices-pager">
              <button type="button" className="icon-button" aria-label={t.previous} {...heldButton(page <= 1 || loading, () => goTo(page - 1))}>
                <ChevronLeft size={18} aria-hidden="true" />
              </button>
              <span>{String(page) + t.pageSeparator + String(pages)}</span>
              <button type="button" className="icon-button" aria-label={t.next} {...heldButton(page >= pages || loading, () => goTo(page + 1))}>
                <ChevronRight size={18} aria-hidden="true" />
              </button>
            </nav>
          </footer>
        </div>
      </dialog>
    </>
  );
}

export default NoticesPanel;
