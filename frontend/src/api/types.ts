// The records the native commands reply with, as the page reads them.

export interface BrowserLoginState {
  registration: boolean;
  phase: 'starting' | 'waiting' | 'error' | string;
  expires_at: number | null;
  error: string | null;
}

export interface TrafficUsage {
  total_bytes?: number;
  used_bytes?: number;
  remaining_bytes?: number;
}

export interface SubscriptionInfo {
  status?: string;
  plan_name?: string;
  expires_at?: string | number | null;
  traffic?: TrafficUsage;
  registered_device_count?: number;
  registered_device_limit?: number;
}

export interface AccountProfile {
  name?: string;
  email?: string;
}

export interface AppSnapshot {
  logged_in: boolean;
  session_needs_unlock: boolean;
  browser_login: BrowserLoginState | null;
  profile: AccountProfile | null;
  subscription: SubscriptionInfo | null;
  synced_at: number | null;
  sync_error: string | null;
  connection: 'connected' | 'disconnected' | string;
  connection_error: string | null;
  version: string;
  platform: string;
}

export interface GroupChoice {
  group: string;
  selected: string | null;
  choices: string[];
}

export interface NodeDelay {
  status: string;
  ms: number | null;
}

export interface NodesSnapshot {
  revision: number;
  routes: GroupChoice[];
  loading: boolean;
  error: string | null;
  subscription_synced_at: number | null;
  subscription_interval_seconds: number;
  testing: boolean;
  delays: Record<string, NodeDelay>;
}

/**
 * The answer of `nodes_snapshot` asked with `since` (the revision the page
 * holds): the plain fields, the routes only when they changed, and either all
 * the delays (`delays`: the set of names changed) or the entries that changed
 * (`delay_changes`, left out when none). A revision the native side cannot
 * answer that way gets the whole `NodesSnapshot`, without `since`.
 */
export interface NodesChanges {
  revision: number;
  since: number;
  routes?: GroupChoice[];
  loading: boolean;
  error: string | null;
  subscription_synced_at: number | null;
  subscription_interval_seconds: number;
  testing: boolean;
  delays?: Record<string, NodeDelay>;
  delay_changes?: Record<string, NodeDelay>;
}

export interface SelectAndConnectReply {
  view: AppSnapshot;
  nodes: NodesSnapshot;
}

export type RoutingMode = 'rule' | 'global' | 'direct';
export type RuleKind = 'DOMAIN' | 'DOMAIN-SUFFIX' | 'IP-CIDR' | 'IP-CIDR6';

export interface CustomRule {
  kind: RuleKind | string;
  value: string;
  target: string;
}

export interface RoutingSettings {
  mode: RoutingMode | string;
  rules: CustomRule[];
  global_target: string | null;
}

export interface RoutingStatus {
  settings: RoutingSettings;
  targets: string[];
  ready: boolean;
  error: string | null;
}

export interface UpdateRelease {
  version: string;
  notes: string;
}

export interface UpdateStatus {
  phase: string;
  last_checked: number | null;
  release: UpdateRelease | null;
  prompt: boolean;
  downloaded: number;
  total: number | null;
  error: string | null;
  manual_install: boolean;
}

export interface DesktopSettings {
  autostart_enabled: boolean;
  background_available: boolean;
}

export interface Notice {
  id: number;
  title: string;
  content: string;
  level: string;
  image_url?: string | null;
  published_at?: string | null;
  fingerprint: string;
}

export interface NoticePage {
  items: Notice[];
  page: number;
  page_size: number;
  total: number;
}

export const BUILT_IN_SNAPSHOT: AppSnapshot = Object.freeze({
  logged_in: false,
  session_needs_unlock: false,
  browser_login: null,
  profile: null,
  subscription: null,
  synced_at: null,
  sync_error: null,
  connection: 'disconnected',
  connection_error: null,
  version: '0.1.14',
  platform: '',
}) as AppSnapshot;

export function emptyNodesSnapshot(): NodesSnapshot {
  return {
    revision: 0,
    routes: [],
    loading: false,
    error: null,
    subscription_synced_at: null,
    subscription_interval_seconds: 3600,
    testing: false,
    delays: {},
  };
}

export function defaultRoutingStatus(): RoutingStatus {
  return {
    settings: { mode: 'rule', rules: [], global_target: null },
    targets: [],
    ready: false,
    error: null,
  };
}
