// Formatting shared by the home page, the account page and the settings page.
import { GB_SUFFIX, NO_VALUE } from './texts/home';
import { DELAY_MS, DELAY_PENDING, DELAY_UNTESTED, HOURS_SUFFIX, MINUTES_30, NOT_SYNCED } from './texts/nodes';
import type { NodeDelay } from './api/types';

const GIB = 1_073_741_824;
const gigabytes = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 1 });

/** Bytes as "12.5 GB"; "—" when absent. The service may send numeric texts. */
export function formatGigabytes(bytes: unknown): string {
  if (bytes === null || bytes === undefined || bytes === '') return NO_VALUE;
  let value = typeof bytes === 'number' ? bytes : Number(bytes);
  if (!Number.isFinite(value) || value < 0) value = 0;
  return gigabytes.format(value / GIB) + GB_SUFFIX;
}

export const INTERVAL_CHOICES = [1800, 3600, 10800, 21600, 43200, 86400] as const;

export function intervalLabel(seconds: number): string {
  if (seconds === 1800) return MINUTES_30;
  return `${seconds / 3600}${HOURS_SUFFIX}`;
}

const monthDayTime = new Intl.DateTimeFormat('zh-CN', {
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
});

/** Seconds since 1970 as month/day hour:minute; "尚未更新" for none. */
export function syncTimeLabel(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || seconds === 0 || !Number.isFinite(seconds)) return NOT_SYNCED;
  return monthDayTime.format(new Date(seconds * 1000));
}

const hourMinute = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });

/** Seconds since 1970 as hour:minute. */
export function clockTime(seconds: number): string {
  return hourMinute.format(new Date(seconds * 1000));
}

export function delayLabel(delay: NodeDelay | undefined): string {
  if (!delay) return DELAY_UNTESTED;
  if (delay.status === 'pending') return DELAY_PENDING;
  if (delay.status === 'ok' && delay.ms !== null && delay.ms !== undefined) return `${delay.ms}${DELAY_MS}`;
  return delay.status;
}
