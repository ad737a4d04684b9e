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

let calendarDate: Intl.DateTimeFormat | undefined;

function parseDate(value: unknown): Date {
  if (typeof value === 'string') {
    // A plain calendar date is that day here, not midnight in London.
    const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
    if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
    // "2027-02-28 10:00:00": WebKit only reads the ISO form with a "T".
    return new Date(/^\d{4}-\d{2}-\d{2} \d/.test(value) ? value.replace(' ', 'T') : value);
  }
  // Like every other time this service and the native side send, a number
  // counts whole seconds since 1970.
  if (typeof value === 'number') return new Date(value * 1000);
  return new Date(NaN);
}

/**
 * A moment the service sends (a plan's end, a notice's date) as a zh-CN
 * calendar date: a number is seconds since 1970, a text is read as a date.
 * An unreadable text is shown as written; an unusable number as "—".
 */
export function formatDate(value: unknown): string {
  if (value === null || value === undefined || value === '') return NO_VALUE;
  const date = parseDate(value);
  if (Number.isNaN(date.getTime())) return typeof value === 'string' ? value : NO_VALUE;
  calendarDate ??= new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit' });
  return calendarDate.format(date);
}
