import { inviteTexts as t } from '../../texts/invite';

export interface InviteCode {
  code?: string;
  created_at?: number;
  visits?: number;
}

export interface InviteStats {
  registered?: number;
  total_commission?: number | string;
  pending_commission?: number | string;
  available_commission?: number | string;
}

export interface InviteRules {
  can_generate?: boolean;
  registration_open?: boolean;
  reusable?: boolean;
  generation_limit?: number;
  commission_rates?: Array<number | string>;
}

export interface InviteIndex {
  codes?: InviteCode[];
  stats?: InviteStats;
  rules?: InviteRules;
}

export interface CommissionRecord {
  id?: number | string;
  created_at?: number;
  order_amount?: number | string;
  commission?: number | string;
}

export interface DetailsPage {
  items?: CommissionRecord[];
  page?: number;
  page_size?: number;
  total?: number;
}

/** The share link: the navigation site's root with the code as a query value. */
export function inviteLink(navigationRoot: string, code: string): string {
  return navigationRoot + '?invite=' + encodeURIComponent(code);
}

/** "佣金比例 20%" for one level, "分级佣金比例 1级 20% · 2级 10%" for several; empty without rates. */
export function rateLine(rates: unknown): string {
  if (!Array.isArray(rates) || rates.length === 0) return '';
  if (rates.length === 1) return t.singleRatePrefix + String(rates[0]) + '%';
  return t.tieredRatePrefix + rates.map((rate, i) => `${i + 1}${t.levelSuffix}${String(rate)}%`).join(t.rateJoin);
}

export interface Pager {
  shown: boolean;
  page: number;
  pages: number;
  text: string;
  hasPrevious: boolean;
  hasNext: boolean;
}

/** The commission history's pager; shown only when the records fill more than one page. */
export function pagerOf(details: DetailsPage): Pager {
  const total = Number.isFinite(details.total) ? Math.max(0, details.total as number) : 0;
  const size = Number.isFinite(details.page_size) && (details.page_size as number) > 0 ? (details.page_size as number) : 0;
  const page = Number.isFinite(details.page) && (details.page as number) >= 1 ? (details.page as number) : 1;
  const pages = size > 0 ? Math.ceil(total / size) : 1;
  return {
    shown: size > 0 && total > size,
    page,
    pages,
    text: '第 ' + page + ' /' + ' ' + pages + ' ' + '页',
    hasPrevious: page > 1,
    hasNext: size > 0 && page * size < total,
  };
}

/** The current code: the chosen one while the index still lists it, else the first. */
export function currentCode(codes: InviteCode[] | undefined, chosen: string): string {
  const list = (codes ?? []).filter((c): c is InviteCode & { code: string } => typeof c.code === 'string' && c.code !== '');
  if (chosen && list.some((c) => c.code === chosen)) return chosen;
  return list[0]?.code ?? '';
}

/** After "generate": the first code the previous index did not have. */
export function newCode(before: InviteIndex | null, after: InviteIndex): string {
  const known = new Set((before?.codes ?? []).map((c) => c.code));
  return (after.codes ?? []).find((c) => typeof c.code === 'string' && !known.has(c.code))?.code ?? '';
}

let shortDate: Intl.DateTimeFormat | undefined;

/** A zh-CN short date of seconds since 1970; "—" when there is none. */
export function formatSeconds(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '—';
  shortDate ??= new Intl.DateTimeFormat('zh-CN', { dateStyle: 'short' });
  return shortDate.format(new Date(seconds * 1000));
}
