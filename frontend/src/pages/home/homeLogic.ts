// The rules of the home page, kept apart from the markup so they can be tested
// as tables.
import type { AppSnapshot, GroupChoice, RoutingMode } from '../../api/types';
import { CONNECT, CONNECTION_LABEL, REGION_ALL, REGION_OTHER, STATUS } from '../../texts/home';

export type Tone = 'neutral' | 'good' | 'warning' | 'danger';

export interface StatusCardModel {
  tone: Tone;
  title: string;
  text: string;
}

export function planStatus(view: AppSnapshot): string | undefined {
  const status = view.subscription?.status;
  return typeof status === 'string' ? status : undefined;
}

const toNumber = (value: unknown): number => {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
};

export function usagePercent(view: AppSnapshot): number {
  const traffic = view.subscription?.traffic;
  if (!view.subscription || !traffic) return 0;
  const total = toNumber(traffic.total_bytes);
  if (!(total > 0)) return 0;
  const percent = (toNumber(traffic.used_bytes) / total) * 100;
  return Math.min(100, Math.max(0, percent));
}

export function statusCard(view: AppSnapshot): StatusCardModel {
  if (!view.logged_in) {
    if (view.connection_error) return { tone: 'warning', title: STATUS.proxyRestoreTitle, text: view.connection_error };
    if (view.session_needs_unlock) return { tone: 'warning', title: STATUS.unlockTitle, text: STATUS.unlockText };
    if (view.sync_error) return { tone: 'warning', title: STATUS.restoreFailedTitle, text: view.sync_error };
    return { tone: 'neutral', title: STATUS.welcomeTitle, text: STATUS.welcomeText };
  }
  if (view.sync_error) return { tone: 'warning', title: STATUS.syncErrorTitle, text: STATUS.syncErrorText };
  if (!view.subscription) return { tone: 'neutral', title: STATUS.syncingTitle, text: STATUS.syncingText };
  switch (planStatus(view)) {
    case 'traffic_exhausted':
      return { tone: 'danger', title: STATUS.exhaustedTitle, text: STATUS.exhaustedText };
    case 'expired':
      return { tone: 'danger', title: STATUS.expiredTitle, text: STATUS.expiredText };
    case 'no_plan':
      return { tone: 'warning', title: STATUS.noPlanTitle, text: STATUS.noPlanText };
    case 'banned':
      return { tone: 'danger', title: STATUS.bannedTitle, text: STATUS.bannedText };
    default:
      break;
  }
  if (view.connection_error) return { tone: 'warning', title: STATUS.connectionTitle, text: view.connection_error };
  if (usagePercent(view) >= 90) return { tone: 'warning', title: STATUS.lowTrafficTitle, text: STATUS.lowTrafficText };
  if (view.connection === 'connected') return { tone: 'good', title: STATUS.connectedTitle, text: STATUS.connectedText };
  return { tone: 'good', title: STATUS.readyTitle, text: STATUS.readyText };
}

/** What the card ends with: the restore button, the plans button or the motto. */
export function statusCardEnd(view: AppSnapshot): 'restore' | 'plans' | 'motto' {
  if (view.session_needs_unlock) return 'restore';
  if (view.logged_in && (planStatus(view) !== 'active' || usagePercent(view) >= 90)) return 'plans';
  return 'motto';
}

const connected = (view: AppSnapshot) => view.connection === 'connected';

export function connectEligible(view: AppSnapshot): boolean {
  return !view.logged_in || connected(view) || (!view.sync_error && planStatus(view) === 'active');
}

export function connectText(view: AppSnapshot, action: string): string {
  if (action === 'select_and_connect') return connected(view) ? CONNECT.switching : CONNECT.connecting;
  if (action === 'connect') return CONNECT.connecting;
  if (action === 'disconnect') return CONNECT.disconnecting;
  if (action === 'restore_session') return CONNECT.restoring;
  if (view.logged_in && connected(view)) return CONNECT.disconnect;
  if (view.logged_in) return CONNECT.connect;
  return CONNECT.login;
}

/** The command a press of the connect button runs. */
export function connectCommand(view: AppSnapshot): 'disconnect' | 'connect' | 'begin_browser_login' {
  if (connected(view)) return 'disconnect';
  if (view.logged_in) return 'connect';
  return 'begin_browser_login';
}

export function connectionLabel(view: AppSnapshot, action: string): { text: string; online: boolean } {
  if (connected(view) && view.connection_error) return { text: CONNECTION_LABEL.needsCheck, online: false };
  if (connected(view)) return { text: CONNECTION_LABEL.connected, online: true };
  if (action === 'connect' || action === 'select_and_connect') return { text: CONNECTION_LABEL.connecting, online: false };
  return { text: CONNECTION_LABEL.disconnected, online: false };
}

interface RegionRow {
  alternatives: string[];
  flag: string;
  region: string;
}

const REGION_TABLE: RegionRow[] = [
  { alternatives: ['新加坡', 'Singapore', '🇸🇬'], flag: '🇸🇬', region: '亚洲' },
  { alternatives: ['日本', 'Japan', '🇯🇵'], flag: '🇯🇵', region: '亚洲' },
  { alternatives: ['香港', 'Hong Kong', '🇭🇰'], flag: '🇭🇰', region: '亚洲' },
  { alternatives: ['台湾', 'Taiwan', '🇹🇼'], flag: '🇹🇼', region: '亚洲' },
  { alternatives: ['韩国', 'Korea', '🇰🇷'], flag: '🇰🇷', region: '亚洲' },
  { alternatives: ['美国', 'United States', '🇺🇸'], flag: '🇺🇸', region: '美洲' },
  { alternatives: ['加拿大', 'Canada', '🇨🇦'], flag: '🇨🇦', region: '美洲' },
  { alternatives: ['英国', 'United Kingdom', '🇬🇧'], flag: '🇬🇧', region: '欧洲' },
  { alternatives: ['德国', 'Germany', '🇩🇪'], flag: '🇩🇪', region: '欧洲' },
  { alternatives: ['法国', 'France', '🇫🇷'], flag: '🇫🇷', region: '欧洲' },
  { alternatives: ['荷兰', 'Netherlands', '🇳🇱'], flag: '🇳🇱', region: '欧洲' },
  { alternatives: ['罗马尼亚', 'Romania', '🇷🇴'], flag: '🇷🇴', region: '欧洲' },
  { alternatives: ['澳大利亚', 'Australia', '🇦🇺'], flag: '🇦🇺', region: '其他' },
];

export function regionOf(name: string): { flag: string; region: string } {
  const lower = name.toLowerCase();
  for (const row of REGION_TABLE) {
    if (row.alternatives.some((alt) => lower.includes(alt.toLowerCase()))) return { flag: row.flag, region: row.region };
  }
  return { flag: '', region: REGION_OTHER };
}

export function routingMode(mode: string | undefined): RoutingMode {
  return mode === 'global' || mode === 'direct' ? mode : 'rule';
}

export function groupsShown(view: AppSnapshot, mode: RoutingMode, routes: GroupChoice[]): GroupChoice[] {
  if (!view.logged_in || mode === 'direct') return [];
  if (mode === 'global') return routes.filter((r) => r.group === 'GLOBAL');
  return routes.filter((r) => r.group !== 'GLOBAL');
}

export function currentGroup(shown: GroupChoice[], chosen: string | null): GroupChoice | undefined {
  return shown.find((g) => g.group === chosen) ?? shown[0];
}

export function matchingChoices(group: GroupChoice | undefined, search: string, region: string): string[] {
  return group ? filterNames(group.choices, search, region) : [];
}

export function filterNames(names: string[], search: string, region: string): string[] {
  const needle = search.trim().toLocaleLowerCase('zh-CN');
  if (needle === '' && region === REGION_ALL) return names;
  return names.filter(
    (name) =>
      name.toLocaleLowerCase('zh-CN').includes(needle) && (region === REGION_ALL || regionOf(name).region === region),
  );
}
