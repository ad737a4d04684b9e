// A stand-in for the desktop shell's bridge, used by unit tests (installed on
// jsdom's window) and by the end-to-end tests (its source is sent to the
// browser as an init script). It must therefore stay self-contained: no
// imports other than types, no references to anything outside this function.
import type { AppSnapshot, NodesSnapshot, RoutingStatus } from '../api/types';

export interface MockFixtures {
  snapshot: AppSnapshot;
  nodes: NodesSnapshot;
  routing: RoutingStatus;
  [name: string]: unknown;
}

export interface MockCall {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

export interface MockState {
  snapshot: AppSnapshot;
  nodes: NodesSnapshot;
  routing: RoutingStatus;
  /** How many node delays each nodes_snapshot completes while testing. */
  delayStep: number;
  [key: string]: unknown;
}

export type MockHandler = (args: Record<string, unknown>, state: MockState, bridge: MockBridge) => unknown;

export interface HeldCall {
  name: string;
  args: Record<string, unknown>;
  /** Answers with the handler's reply (computed now) or with the given value. */
  release(value?: unknown): void;
  /** Answers with a failure. */
  reject(failure: unknown): void;
}

export interface MockBridge {
  state: MockState;
  calls: MockCall[];
  handlers: Record<string, MockHandler>;
  /** Replace one command's behaviour. */
  on(name: string, handler: MockHandler): void;
  /** Always answer `name` with (a copy of) this value. */
  reply(name: string, value: unknown): void;
  /** Fail the next `times` calls (Infinity: until cleared) with this failure. */
  fail(name: string, failure: unknown, times?: number): void;
  clearFailures(): void;
  /** Hold the answers of `name` until released; `hold` returns nothing, the held calls are in `held`. */
  hold(name: string): void;
  unhold(name: string): void;
  held: HeldCall[];
  /** Release every held call of `name` (oldest first) with the handler's reply or `value`. */
  release(name: string, value?: unknown): number;
  callsOf(name: string): MockCall[];
  count(name: string): number;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  install(target: Window & typeof globalThis): void;
  uninstall(target: Window & typeof globalThis): void;
}

export function createMockBridge(fixtures: MockFixtures, now?: () => number): MockBridge {
  const clone = <T,>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  const clock = now ?? (() => Date.now());
  const notFound = (name: string) => 'Command ' + name + ' not found';
  const state: MockState = {
    ...clone(fixtures),
    snapshot: clone(fixtures.snapshot),
    nodes: clone(fixtures.nodes),
    routing: clone(fixtures.routing),
    delayStep: 1,
  };
  const failures: Record<string, { failure: unknown; times: number }> = {};
  const holding: Record<string, boolean> = {};
  const bump = () => {
    state.nodes.revision += 1;
  };
  const localError = (message: string) => ({ code: 'LOCAL_ERROR', message });

  // The shell's command frame decodes arguments before any body runs and
  // refuses a missing or mistyped one with a plain text; the mock does too,
  // so a page that sends the wrong shape fails here as it would there.
  type Kind = 'text' | 'bool' | 'whole' | 'settings' | 'any';
  const argSpecs: Record<string, Array<[string, Kind, boolean]>> = {
    begin_browser_login: [['registration', 'bool', false]],
    select_and_connect: [['group', 'text', true], ['name', 'text', true]],
    select_route: [['group', 'text', true], ['name', 'text', true]],
    set_subscription_interval: [['seconds', 'whole', true]],
    nodes_snapshot: [['since', 'whole', false]],
    snapshot: [['since', 'whole', false]],
    routing_snapshot: [['since', 'whole', false]],
    update_snapshot: [['since', 'whole', false]],
    save_routing: [['settings', 'settings', true], ['ruleGroup', 'text', false]],
    store_request: [['action', 'text', true], ['payload', 'any', false]],
    invite_request: [['action', 'text', true], ['page', 'whole', false]],
    open_link: [['target', 'text', true]],
    set_autostart: [['enabled', 'bool', true]],
    fetch_notices: [['page', 'whole', true]],
    open_notice_link: [['url', 'text', true]],
  };
  const fits = (value: unknown, kind: Kind): boolean => {
    switch (kind) {
      case 'text':
        return typeof value === 'string';
      case 'bool':
        return typeof value === 'boolean';
      case 'whole':
        return typeof value === 'number' && Number.isInteger(value) && value >= 0;
      case 'settings': {
        const v = value as { mode?: unknown; rules?: unknown } | null;
        return (
          v !== null &&
          typeof v === 'object' &&
          typeof v.mode === 'string' &&
          Array.isArray(v.rules) &&
          v.rules.every((r: { kind?: unknown; value?: unknown; target?: unknown }) => r !== null && typeof r === 'object' && typeof r.kind === 'string' && typeof r.value === 'string' && typeof r.target === 'string')
        );
      }
      default:
        return true;
    }
  };
  const frameProblem = (name: string, args: Record<string, unknown>): string => {
    for (const [key, kind, required] of argSpecs[name] ?? []) {
      const value = args[key];
      if (value === undefined || value === null) {
        if (required) return 'command ' + name + ' missing required key ' + key;
        continue;
      }
      if (!fits(value, kind)) return 'invalid args `' + key + '` for command `' + name + '`';
    }
    return '';
  };

  // nodes_snapshot with `since` answers what changed after that revision, as
  // the native side does: each change dated by the revision of the first
  // view it was taken in, the whole view for a revision never taken (one
  // only an action's reply showed may hold a change undone since). Like the
  // native side, test_nodes and select_route take the view they answer.
  let seen: { taken: Set<number>; view: NodesSnapshot; routesAt: number; namesAt: number; delayAt: Map<string, number> } | null = null;
  const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
  const take = (nodes: NodesSnapshot): boolean => {
    const at = nodes.revision;
    if (seen === null) {
      seen = { taken: new Set([at]), view: clone(nodes), routesAt: at, namesAt: at, delayAt: new Map() };
      return true;
    }
    if (at < seen.view.revision) return false;
    if (at > seen.view.revision) {
      const view = clone(nodes);
      if (!same(view.routes, seen.view.routes)) seen.routesAt = at;
      if (!same(Object.keys(view.delays).sort(), Object.keys(seen.view.delays).sort())) {
        seen.namesAt = at;
        seen.delayAt.clear();
      } else {
        for (const name of Object.keys(view.delays)) if (!same(view.delays[name], seen.view.delays[name])) seen.delayAt.set(name, at);
      }
      seen.view = view;
      seen.taken.add(at);
    }
    return true;
  };
  const nodesSince = (nodes: NodesSnapshot, since: unknown): unknown => {
    if (!take(nodes) || seen === null || typeof since !== 'number' || !seen.taken.has(since)) return nodes;
    const { routes, delays, revision, ...plain } = nodes;
    const answer: Record<string, unknown> = { revision, since };
    if (seen.routesAt > since) answer.routes = routes;
    Object.assign(answer, plain);
    if (seen.namesAt > since) {
      answer.delays = delays;
    } else {
      const changed: Record<string, unknown> = {};
      for (const [name, when] of seen.delayAt) if (when > since) changed[name] = delays[name];
      if (Object.keys(changed).length > 0) answer.delay_changes = changed;
    }
    return answer;
  };

  // snapshot, routing_snapshot and update_snapshot with `since` answer as the
  // native side does: {revision} while the record's text is the one of that
  // revision, else {revision, value}; each revision raised when the text
  // answered changes. Whatever a handler (or a test's override) returns.
  const polls: Record<string, { text: string; revision: number }> = {};
  const polledNames = new Set(['snapshot', 'routing_snapshot', 'update_snapshot']);
  const polled = (name: string, record: unknown, since: number): unknown => {
    const text = JSON.stringify(record);
    let seen = polls[name];
    if (seen === undefined || seen.text !== text) {
      seen = { text, revision: (seen?.revision ?? 0) + 1 };
      polls[name] = seen;
    }
    return since === seen.revision ? { revision: seen.revision } : { revision: seen.revision, value: record };
  };

  const handlers: Record<string, MockHandler> = {
    snapshot: (_a, s) => s.snapshot,
    restore_session: (_a, s) => {
      s.snapshot.session_needs_unlock = false;
      return s.snapshot;
    },
    refresh: (_a, s) => {
      if (s.snapshot.logged_in) s.snapshot.synced_at = Math.floor(clock() / 1000);
      return s.snapshot;
    },
    logout: (_a, s) => {
      s.snapshot = { ...clone(fixtures.snapshot), logged_in: false, profile: null, subscription: null, synced_at: null };
      return s.snapshot;
    },
    begin_browser_login: (a, s) => {
      s.snapshot.browser_login = { registration: a.registration === true, phase: 'waiting', expires_at: Math.floor(clock() / 1000) + 600, error: null };
      return s.snapshot;
    },
    cancel_browser_login: (_a, s) => {
      s.snapshot.browser_login = null;
      return s.snapshot;
    },
    reopen_browser_login: (_a, s) => {
      if (s.snapshot.browser_login) s.snapshot.browser_login.error = null;
      return s.snapshot;
    },
    connect: (_a, s) => {
      if (!s.snapshot.logged_in) throw localError('请先登录');
      s.snapshot.connection = 'connected';
      s.snapshot.connection_error = null;
      return s.snapshot;
    },
    disconnect: (_a, s) => {
      s.snapshot.connection = 'disconnected';
      s.snapshot.connection_error = null;
      return s.snapshot;
    },
    check_connection: (_a, s) => s.snapshot,
    select_and_connect: (a, s) => {
      const route = s.nodes.routes.find((r) => r.group === a.group);
      if (!route || !route.choices.includes(String(a.name))) throw localError('节点已变更，请等待列表刷新');
      for (const r of s.nodes.routes) if (r.group === a.group) r.selected = String(a.name);
      bump();
      s.snapshot.connection = 'connected';
      s.snapshot.connection_error = null;
      return { view: s.snapshot, nodes: s.nodes };
    },
    nodes_snapshot: (a, s) => {
      if (s.nodes.testing) {
        let left = s.delayStep;
        for (const name of Object.keys(s.nodes.delays)) {
          if (left <= 0) break;
          const d = s.nodes.delays[name];
          if (d.status === 'pending') {
            d.status = 'ok';
            d.ms = 40 + ((name.length * 37) % 180);
            left -= 1;
            bump();
          }
        }
        if (!Object.values(s.nodes.delays).some((d) => d.status === 'pending')) {
          s.nodes.testing = false;
          bump();
        }
      }
      return nodesSince(s.nodes, a.since);
    },
    test_nodes: (_a, s) => {
      if (s.nodes.testing) return s.nodes;
      // Every distinct choice, a group named among them too.
      const names = [...new Set(s.nodes.routes.flatMap((r) => r.choices))].sort();
      if (names.length === 0) throw localError('当前没有可测速的节点');
      s.nodes.delays = {};
      for (const n of names) s.nodes.delays[n] = { status: 'pending', ms: null };
      s.nodes.testing = true;
      bump();
      take(s.nodes);
      return s.nodes;
    },
    select_route: (a, s) => {
      for (const r of s.nodes.routes) if (r.group === a.group) r.selected = String(a.name);
      bump();
      take(s.nodes);
      return s.nodes;
    },
    refresh_subscription: (_a, s) => {
      s.nodes.subscription_synced_at = Math.floor(clock() / 1000);
      s.nodes.error = null;
      bump();
      return s.nodes;
    },
    set_subscription_interval: (a, s) => {
      s.nodes.subscription_interval_seconds = Number(a.seconds);
      bump();
      return s.nodes;
    },
    routing_snapshot: (_a, s) => s.routing,
    save_routing: (a, s) => {
      const settings = a.settings as RoutingStatus['settings'];
      s.routing.settings = { mode: settings.mode, rules: clone(settings.rules), global_target: s.routing.settings.global_target };
      return s.routing;
    },
    store_request: (a, s) => {
      const key = 'store:' + String(a.action);
      if (key in s) return s[key];
      throw localError('不支持的操作');
    },
    invite_request: (a, s) => {
      const key = 'invite:' + String(a.action);
      if (key in s) return s[key];
      throw localError('不支持的操作');
    },
    open_link: () => null,
    open_notice_link: () => null,
    set_autostart: (a, s) => {
      const settings = (s.desktop ?? { autostart_enabled: false, background_available: true }) as { autostart_enabled: boolean };
      settings.autostart_enabled = a.enabled === true;
      s.desktop = settings;
      return settings;
    },
    desktop_settings: (_a, s) => s.desktop ?? { autostart_enabled: false, background_available: true },
    fetch_notices: (a, s) => {
      const page = (s.notices ?? { items: [], page: 1, page_size: 10, total: 0 }) as Record<string, unknown>;
      return { ...page, page: Number(a.page) || 1 };
    },
    update_snapshot: (_a, s) => s.update,
    show_update: (_a, s) => {
      const u = s.update as { prompt: boolean; release: unknown };
      if (u && u.release) u.prompt = true;
      return s.update;
    },
    dismiss_update: (_a, s) => {
      const u = s.update as { prompt: boolean };
      if (u) u.prompt = false;
      return s.update;
    },
    check_updates: (_a, s) => s.update,
    install_update: (_a, s) => s.update,
  };

  const bridge: MockBridge = {
    state,
    calls: [],
    handlers,
    held: [],
    on(name, handler) {
      handlers[name] = handler;
    },
    reply(name, value) {
      handlers[name] = () => value;
    },
    fail(name, failure, times = 1) {
      failures[name] = { failure, times };
    },
    clearFailures() {
      for (const k of Object.keys(failures)) delete failures[k];
    },
    hold(name) {
      holding[name] = true;
    },
    unhold(name) {
      delete holding[name];
    },
    release(name, value) {
      const mine = bridge.held.filter((h) => h.name === name);
      for (const h of mine) h.release(value);
      return mine.length;
    },
    callsOf(name) {
      return bridge.calls.filter((c) => c.name === name);
    },
    count(name) {
      return bridge.calls.filter((c) => c.name === name).length;
    },
    invoke(name, args = {}) {
      const callArgs = clone(args ?? {});
      bridge.calls.push({ name, args: callArgs, at: clock() });
      const problem = handlers[name] ? frameProblem(name, callArgs) : '';
      if (problem) return Promise.reject(problem);
      const answer = (): unknown => {
        const planned = failures[name];
        if (planned && planned.times > 0) {
          planned.times -= 1;
          if (planned.times <= 0) delete failures[name];
          throw clone(planned.failure);
        }
        const handler = handlers[name];
        if (!handler) throw notFound(name);
        const out = handler(callArgs, state, bridge);
        // Every answer is a fresh copy, as it would be after crossing the bridge.
        const record = out === undefined ? null : clone(out);
        const since = callArgs.since;
        return polledNames.has(name) && typeof since === 'number' ? polled(name, record, since) : record;
      };
      if (holding[name]) {
        return new Promise((resolve, reject) => {
          const entry: HeldCall = {
            name,
            args: callArgs,
            release(value?: unknown) {
              bridge.held.splice(bridge.held.indexOf(entry), 1);
              if (arguments.length > 0 && value !== undefined) {
                resolve(clone(value));
                return;
              }
              try {
                resolve(answer());
              } catch (failure) {
                reject(failure);
              }
            },
            reject(failure: unknown) {
              bridge.held.splice(bridge.held.indexOf(entry), 1);
              reject(clone(failure));
            },
          };
          bridge.held.push(entry);
        });
      }
      return new Promise((resolve, reject) => {
        // Answer asynchronously like the real bridge, never inside the call.
        Promise.resolve().then(() => {
          try {
            resolve(answer());
          } catch (failure) {
            reject(failure);
          }
        });
      });
    },
    install(target) {
      target.__VELLMORA_SHELL__ = true;
      target.__VELLMORA_INTERNALS__ = { invoke: (name, args) => bridge.invoke(name, args) };
    },
    uninstall(target) {
      delete target.__VELLMORA_SHELL__;
      delete target.__VELLMORA_INTERNALS__;
    },
  };
  return bridge;
}
