import { orderStatusLabels, orderStatusUnknown, periodLabels } from '../../texts/store';

// The service's JSON as the page reads it. Every field is optional: the
// records are passed through unparsed, so anything may be missing.
export interface PlanPeriod {
  id?: string;
  amount?: number | string;
}

export interface StorePlan {
  id?: number | string;
  name?: string;
  current?: boolean;
  purchasable?: boolean;
  periods?: PlanPeriod[];
  transfer_gb?: number | string;
  speed_mbps?: number | string;
  device_limit?: number | string;
  description?: string | null;
}

export interface PaymentMethod {
  id?: number;
  name?: string;
  handling_fee_percent?: number | string | null;
  handling_fee_fixed?: number | string | null;
}

export interface StoreOrder {
  trade_no?: string;
  plan_name?: string;
  period?: string;
  status?: number;
  total_amount?: number | string;
  discount_amount?: number | string;
  surplus_amount?: number | string;
  balance_amount?: number | string;
  surplus_credit?: number | string;
  handling_amount?: number | string;
  account_balance?: number | string;
}

export interface StoreIndex {
  plans: StorePlan[];
  balance: number | string;
  order: StoreOrder | null;
  methods: PaymentMethod[];
}

export interface CheckoutReply {
  order?: StoreOrder;
  kind?: string;
  data?: unknown;
}

export const emptyIndex = (): StoreIndex => ({ plans: [], balance: 0, order: null, methods: [] });

// Amounts and fee fields may arrive as numbers or numeric texts; anything that
// is not a finite number (absent, "abc", NaN, Infinity) counts as 0 so the page
// never shows "NaN".
export function toNumber(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (trimmed === '') return 0;
    const n = Number(trimmed);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

let moneyFormat: Intl.NumberFormat | undefined;

/** Cents as a zh-CN amount in yuan. */
export function formatMoney(cents: unknown): string {
  moneyFormat ??= new Intl.NumberFormat('zh-CN', { style: 'currency', currency: 'CNY' });
  return moneyFormat.format(toNumber(cents) / 100);
}

/** The payment fee of an unpaid order in whole cents, rounded half up. */
export function handlingFee(totalAmount: unknown, method: PaymentMethod | null | undefined): number {
  const total = toNumber(totalAmount);
  if (!(total > 0) || !method) return 0;
  const raw = (total * toNumber(method.handling_fee_percent)) / 100 + toNumber(method.handling_fee_fixed);
  // Snap away binary noise first (1500 × 2.3 % is 34.49999…), then round half up.
  const snapped = Math.round(raw * 1e6) / 1e6;
  const fee = Math.floor(snapped + 0.5);
  return Number.isFinite(fee) ? fee : 0;
}

/** The fee line of an order: computed while unpaid, the service's own figure after. */
export function orderFee(order: StoreOrder, method: PaymentMethod | null | undefined): number {
  return order.status === 0 ? handlingFee(order.total_amount, method) : toNumber(order.handling_amount);
}

export function periodLabel(id: unknown): string {
  const key = typeof id === 'string' ? id : String(id ?? '');
  return Object.prototype.hasOwnProperty.call(periodLabels, key) ? periodLabels[key] : key;
}

export function orderStatusLabel(status: unknown): string {
  return typeof status === 'number' && Object.prototype.hasOwnProperty.call(orderStatusLabels, status)
    ? orderStatusLabels[status]
    : orderStatusUnknown;
}

export const isOpenOrder = (order: StoreOrder | null | undefined): boolean =>
  !!order && (order.status === 0 || order.status === 1);

export function lowestAmount(plan: StorePlan): number | null {
  const periods = Array.isArray(plan.periods) ? plan.periods : [];
  if (periods.length === 0) return null;
  return Math.min(...periods.map((p) => toNumber(p.amount)));
}

/**
 * Plan descriptions are written in a little Markdown; the cards show them as
 * plain text: heading marks dropped, list marks turned into bullets, bold
 * marks removed.
 */
export function plainDescription(text: unknown): string {
  if (typeof text !== 'string') return '';
  return text
    .replace(/^#{1,6}[ \t]*/gm, '')
    .replace(/^[ \t]*[-*+][ \t]+/gm, '• ')
    .replace(/\*\*([\s\S]+?)\*\*/g, '$1');
}

/** The method id that stays chosen after a reload of the method list. */
export function keepMethod(chosen: number, methods: PaymentMethod[]): number {
  if (chosen !== 0 && methods.some((m) => m.id === chosen)) return chosen;
  const first = methods.find((m) => typeof m.id === 'number' && m.id !== 0);
  return first && typeof first.id === 'number' ? first.id : 0;
}
