import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Compass, House, LifeBuoy, Moon, ShoppingBag, Sun, TriangleAlert, Users, X } from 'lucide-react';
import { callCommand, errorText, inShell } from './api/bridge';
import type { CommandName } from './api/commands';
import { BUILT_IN_SNAPSHOT, type AppSnapshot } from './api/types';
import type { Frame, PageId } from './app/frame';
import { Announcer, announce } from './app/Announcer';
import { PollRevision } from './app/polled';
import { share } from './app/share';
import { tip } from './app/tip';
import { applyTheme, storedDark } from './app/theme';
import { useNodesController } from './app/useNodesController';
import { useRoutingController } from './app/useRoutingController';
import * as T from './texts/frame';
import { HomePage } from './pages/home/HomePage';
import { StorePage } from './pages/store/StorePage';
import { InvitePage } from './pages/invite/InvitePage';
import { HelpPage } from './pages/help/HelpPage';
import { AccountButton, AccountPage } from './pages/account/AccountPage';
import { LoginDialog } from './pages/account/LoginDialog';
import { NoticesPanel } from './pages/notices/NoticesPanel';
import { UpdatePanel } from './pages/update/UpdatePanel';
import { connectionLabel } from './pages/home/homeLogic';
import { NODES } from './texts/home';
import { delayTestDone } from './texts/nodes';

export const SNAPSHOT_POLL_MS = 2000;

// Neither reads the frame: a node list that changes (several times a second
// during a delay test) must not render them again.
const Notices = memo(NoticesPanel);
const Update = memo(UpdatePanel);

const NAV: ReadonlyArray<{ id: PageId; name: string; Icon: typeof House }> = [
  { id: 'home', name: T.PAGE_NAMES.home, Icon: House },
  { id: 'plans', name: T.PAGE_NAMES.plans, Icon: ShoppingBag },
  { id: 'invite', name: T.PAGE_NAMES.invite, Icon: Users },
  { id: 'help', name: T.PAGE_NAMES.help, Icon: LifeBuoy },
];

export function App() {
  const [view, setView] = useState<AppSnapshot>(BUILT_IN_SNAPSHOT);
  const [page, setPage] = useState<PageId>('home');
  const [action, setAction] = useState('');
  const [error, setError] = useState('');
  const [dark, setDark] = useState(storedDark);
  const [copied, setCopied] = useState(false);
  const running = useRef(false);
  const sequence = useRef(0);
  const polling = useRef(false);
  const [snapshotRevision] = useState(() => new PollRevision());
  const mainRef = useRef<HTMLElement>(null);

  const nodes = useNodesController();
  const routing = useRoutingController(nodes.refresh);

  useLayoutEffect(() => applyTheme(dark), [dark]);

  // The connection in the hero label's words, said whenever it changes on
  // any page; the first real snapshot only sets where it starts.
  const connection = connectionLabel(view, '').text;
  const saidConnection = useRef<string | null>(null);
  useEffect(() => {
    if (view === BUILT_IN_SNAPSHOT) return;
    if (saidConnection.current !== null && saidConnection.current !== connection) announce(connection);
    saidConnection.current = connection;
  }, [view, connection]);

  // The end of a delay test, said once as a summary (the rows change one by
  // one and are not said).
  const testing = nodes.view.testing;
  const wasTesting = useRef(false);
  useEffect(() => {
    if (wasTesting.current && !testing) {
      const delays = nodes.delays.current();
      const names = Object.keys(delays);
      if (names.length > 0) announce(delayTestDone(names.filter((name) => delays[name].status === 'ok').length, names.length));
    }
    wasTesting.current = testing;
  }, [testing, nodes.delays]);

  // The snapshot poll: skipped while one is out or an action runs, and an
  // answer that straddles an action (sequence changed) is dropped.
  useEffect(() => {
    let alive = true;
    const poll = () => {
      if (polling.current || running.current) return;
      polling.current = true;
      const seq = sequence.current;
      callCommand<unknown>('snapshot', snapshotRevision.args()).then(
        (reply) => {
          if (!alive || seq !== sequence.current) return;
          // An unchanged snapshot is not sent again; a changed one keeps the
          // parts that did not change, so the pages do not render them again.
          const polled = snapshotRevision.read<AppSnapshot>(reply);
          if (!polled.record) return;
          const record = polled.record;
          polled.hold();
          setView((current) => share(current, record));
        },
        (failed) => {
          if (alive && seq === sequence.current) setError(errorText(failed));
        },
      ).finally(() => {
        polling.current = false;
      });
    };
    poll();
    const timer = setInterval(poll, SNAPSHOT_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [snapshotRevision]);

  // The view shown from an action's reply: the next poll asks for it whole.
  const show = useCallback(
    (next: AppSnapshot) => {
      snapshotRevision.forget();
      setView(next);
    },
    [snapshotRevision],
  );

  const begin = useCallback((name: string): boolean => {
    if (running.current) return false;
    running.current = true;
    sequence.current += 1;
    setAction(name);
    setError('');
    return true;
  }, []);

  const finish = useCallback(() => {
    sequence.current += 1;
    running.current = false;
    setAction('');
  }, []);

  const runAction = useCallback(
    async (name: CommandName, args: Record<string, unknown> = {}) => {
      if (!begin(name)) return;
      try {
        const reply = await callCommand<AppSnapshot | null>(name, args);
        if (reply) show(reply);
      } catch (failed) {
        setError(errorText(failed));
      } finally {
        finish();
      }
    },
    [begin, finish, show],
  );

  const pickNode = useCallback(
    async (group: string, name: string) => {
      if (running.current || routing.isSaving() || nodes.subscriptionPending !== '') return;
      begin('select_and_connect');
      try {
        const picked = await nodes.select(group, name);
        if (picked) {
          show(picked);
          announce(name + ' ' + NODES.currentNode);
        } else {
          await nodes.refresh();
          const reply = await callCommand<AppSnapshot>('snapshot');
          if (reply) show(reply);
        }
      } catch (failed) {
        setError(errorText(failed));
      } finally {
        finish();
      }
    },
    [begin, finish, show, nodes, routing],
  );

  const openPage = useCallback((next: PageId) => {
    setPage(next);
    const main = mainRef.current;
    if (main) main.scrollTop = 0;
  }, []);

  const openLink = useCallback(async (target: string) => {
    try {
      await callCommand('open_link', { target });
    } catch (failed) {
      setError(errorText(failed));
    }
  }, []);

  const preview = !inShell();
  const frame: Frame = useMemo(
    () => ({
      view,
      page,
      action,
      error,
      setError,
      runAction,
      pickNode,
      openPage,
      openLink,
      preview,
      nodes,
      routing,
      copied,
      setCopied,
    }),
    [view, page, action, error, runAction, pickNode, openPage, openLink, preview, nodes, routing, copied],
  );

  const pageName = page === 'account' ? T.PAGE_NAMES.account : T.PAGE_NAMES[page];
  const themeLabel = dark ? T.THEME_TO_LIGHT : T.THEME_TO_DARK;

  return (
    <div className="app-shell">
      <aside className="sidebar">
        {/* The caption is a decoration beside the link, laid over it: the link's
            name, "维尔莫拉首页", then holds every word shown on the link itself. */}
        <div className="brand-row">
          <button type="button" className="brand" aria-label={T.BRAND_LINK} onClick={() => openPage('home')}>
            <img src="/vellmora-icon.png" alt="" className="brand-mark" />
            <strong className="brand-name">{T.BRAND_NAME}</strong>
          </button>
          <small className="brand-caption" aria-hidden="true">
            {T.BRAND_CAPTION}
          </small>
        </div>
        <div className="sidebar-tools">
          <span>{T.TOOLS_CAPTION}</span>
          <Notices />
        </div>
        <nav className="main-nav" aria-label={T.MAIN_NAV}>
          {NAV.map(({ id, name, Icon }) => (
            <button
              key={id}
              type="button"
              className={'nav-item' + (page === id ? ' active' : '')}
              aria-current={page === id ? 'page' : undefined}
              onClick={() => openPage(id)}
            >
              <Icon size={18} aria-hidden="true" />
              <span>{name}</span>
              {page === id && <span className="nav-dot" aria-hidden="true" />}
            </button>
          ))}
        </nav>
        <div className="sidebar-note">
          <Compass size={18} aria-hidden="true" />
          <p>
            <span>{T.NOTE_LINE_1}</span>
            <span>{T.NOTE_LINE_2}</span>
          </p>
          <small>{T.NOTE_LINE_3}</small>
        </div>
        <AccountButton frame={frame} />
        <footer className="sidebar-footer">
          <span className="version-label">{T.versionLabel(view.version)}</span>
          <button
            type="button"
            className="icon-button theme-toggle"
            aria-label={themeLabel}
            {...tip(themeLabel)}
            onClick={() => setDark((d) => !d)}
          >
            {dark ? <Sun size={16} aria-hidden="true" /> : <Moon size={16} aria-hidden="true" />}
          </button>
        </footer>
      </aside>
      <main ref={mainRef} className={page === 'home' ? 'home-main' : 'page-main'}>
        {/* Focusable from script only: a dialog that closes with nothing to give the focus back to gives it here. */}
        <h1 className="visually-hidden" tabIndex={-1}>
          {pageName}
        </h1>
        {error !== '' && (
          <div className="inline-error" role="alert">
            <TriangleAlert size={16} aria-hidden="true" />
            <span>{error}</span>
            <button type="button" className="icon-button" aria-label={T.CLOSE_ALERT} onClick={() => setError('')}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        )}
        {page === 'home' && <HomePage frame={frame} />}
        {page === 'plans' && <StorePage frame={frame} />}
        {page === 'invite' && <InvitePage frame={frame} />}
        {page === 'help' && <HelpPage frame={frame} />}
        {page === 'account' && <AccountPage frame={frame} />}
        <Update version={view.version} settings={page === 'help'} blocked={view.browser_login !== null || action !== ''} />
      </main>
      <LoginDialog frame={frame} />
      <Announcer page={page} />
    </div>
  );
}
