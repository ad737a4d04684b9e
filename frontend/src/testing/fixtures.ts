// Reply records for the mocked bridge. Every record the commands reply with has
// a fixture here; tests start from these and change what they need.
import type {
  AppSnapshot,
  DesktopSettings,
  NodesSnapshot,
  NoticePage,
  RoutingStatus,
  UpdateStatus,
} from '../api/types';
import type { MockFixtures } from './mockBridge';

const GB = 1_073_741_824;

export function signedOutSnapshot(): AppSnapshot {
  return {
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
    platform: 'windows',
  };
}

export function signedInSnapshot(overrides: Partial<AppSnapshot> = {}): AppSnapshot {
  return {
    ...signedOutSnapshot(),
    logged_in: true,
    profile: { email: 'lin@example.com', name: '林一' },
    subscription: {
      // Seconds since 1970, as the service sends it (2027-03-01 00:00 in Shanghai).
      expires_at: 1_803_830_400,
      plan_name: '山海 · 月付',
      registered_device_count: 2,
      registered_device_limit: 5,
      status: 'active',
      traffic: { remaining_bytes: 137 * GB + GB / 2, total_bytes: 200 * GB, used_bytes: 62 * GB + GB / 2 },
    },
    synced_at: 1_797_000_000,
    ...overrides,
  };
}

export function connectedSnapshot(overrides: Partial<AppSnapshot> = {}): AppSnapshot {
  return signedInSnapshot({ connection: 'connected', ...overrides });
}

export const NODE_NAMES = [
  '香港 01',
  '香港 02 · IPLC',
  '日本 东京 01',
  '新加坡 01',
  '台湾 01',
  '美国 洛杉矶 01',
  'United Kingdom 01',
  'Germany Frankfurt',
  '澳大利亚 悉尼',
  '备用线路',
];

export function nodesSnapshot(overrides: Partial<NodesSnapshot> = {}): NodesSnapshot {
  return {
    revision: 3,
    routes: [
      { group: '节点选择', selected: '香港 01', choices: [...NODE_NAMES] },
      { group: '自动选择', selected: '日本 东京 01', choices: ['香港 01', '日本 东京 01', '新加坡 01'] },
      { group: 'GLOBAL', selected: '节点选择', choices: ['节点选择', '自动选择', ...NODE_NAMES] },
    ],
    loading: false,
    error: null,
    subscription_synced_at: 1_797_000_000,
    subscription_interval_seconds: 3600,
    testing: false,
    delays: {},
    ...overrides,
  };
}

export function emptyNodes(): NodesSnapshot {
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

export function routingStatus(overrides: Partial<RoutingStatus> = {}): RoutingStatus {
  return {
    settings: {
      mode: 'rule',
      rules: [
        { kind: 'DOMAIN-SUFFIX', value: 'example.com', target: 'DIRECT' },
        { kind: 'IP-CIDR', value: '10.0.0.0/8', target: 'DIRECT' },
      ],
      global_target: null,
    },
    targets: ['节点选择', '自动选择', 'GLOBAL', ...NODE_NAMES],
    ready: true,
    error: null,
    ...overrides,
  };
}

export function updateStatus(overrides: Partial<UpdateStatus> = {}): UpdateStatus {
  return {
    phase: 'idle',
    last_checked: null,
    release: null,
    prompt: false,
    downloaded: 0,
    total: null,
    error: null,
    manual_install: false,
    ...overrides,
  };
}

export function desktopSettings(overrides: Partial<DesktopSettings> = {}): DesktopSettings {
  return { autostart_enabled: false, background_available: true, ...overrides };
}

export function noticePage(overrides: Partial<NoticePage> = {}): NoticePage {
  return {
    items: [
      {
        id: 12,
        title: '春季线路维护',
        content: '**3 月 2 日** 凌晨进行线路维护。\n\n- 香港节点短暂中断\n- 维护后自动恢复',
        level: 'info',
        image_url: null,
        published_at: '2027-02-28T10:00:00+08:00',
        fingerprint: 'a'.repeat(64),
      },
    ],
    page: 1,
    page_size: 10,
    total: 1,
    ...overrides,
  };
}

/** Signed out, no nodes, default routing: what a fresh install shows. */
export function signedOutFixtures(): MockFixtures {
  return {
    snapshot: signedOutSnapshot(),
    nodes: emptyNodes(),
    routing: routingStatus({ settings: { mode: 'rule', rules: [], global_target: null }, targets: [], ready: false }),
    update: updateStatus(),
    desktop: desktopSettings(),
    notices: noticePage(),
  };
}

/** Signed in on an active plan with nodes, not connected. */
export function signedInFixtures(): MockFixtures {
  return {
    snapshot: signedInSnapshot(),
    nodes: nodesSnapshot(),
    routing: routingStatus(),
    update: updateStatus(),
    desktop: desktopSettings(),
    notices: noticePage(),
  };
}

/** Signed in and connected with nodes and measured delays. */
export function connectedFixtures(): MockFixtures {
  const f = signedInFixtures();
  f.snapshot = connectedSnapshot();
  f.nodes = nodesSnapshot({
    delays: Object.fromEntries(NODE_NAMES.map((n, i) => [n, i === 9 ? { status: '超时', ms: null } : { status: 'ok', ms: 38 + i * 23 }])),
  });
  return f;
}
