import { describe, expect, it } from 'vitest';
import { delayLabel, formatDate, formatGigabytes, intervalLabel, syncTimeLabel } from './format';

const GB = 1_073_741_824;

describe('formatGigabytes', () => {
  it.each([
    ['absent', undefined, '—'],
    ['null', null, '—'],
    ['zero', 0, '0 GB'],
    ['one decimal at most', 1.26 * GB, '1.3 GB'],
    ['whole', 200 * GB, '200 GB'],
    ['grouping as zh-CN writes it', 12345 * GB, `${new Intl.NumberFormat('zh-CN').format(12345)} GB`],
    ['negative counts as 0', -5 * GB, '0 GB'],
    ['numeric text', String(2 * GB), '2 GB'],
    ['not a number never shows NaN', 'abc', '0 GB'],
  ])('%s', (_name, bytes, text) => {
    expect(formatGigabytes(bytes)).toBe(text);
  });
});

describe('delayLabel', () => {
  it.each([
    ['no entry', undefined, '未测速'],
    ['pending', { status: 'pending', ms: null }, '测速中'],
    ['measured', { status: 'ok', ms: 87 }, '87 ms'],
    ['failure text shown as is', { status: '测速超时', ms: null }, '测速超时'],
    ['ok without ms shows the status', { status: 'ok', ms: null }, 'ok'],
  ])('%s', (_name, delay, text) => {
    expect(delayLabel(delay)).toBe(text);
  });
});

describe('intervals and times', () => {
  it('labels the six intervals', () => {
    expect([1800, 3600, 10800, 21600, 43200, 86400].map(intervalLabel)).toEqual(['30 分钟', '1 小时', '3 小时', '6 小时', '12 小时', '24 小时']);
  });
  it('shows the sync time as month/day hour:minute, or none', () => {
    const expected = new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false }).format(
      new Date(1_797_000_000 * 1000),
    );
    expect(syncTimeLabel(1_797_000_000)).toBe(expected);
    expect(syncTimeLabel(1_797_000_000)).toMatch(/\d{2}\/\d{2}/);
    expect(syncTimeLabel(null)).toBe('尚未更新');
    expect(syncTimeLabel(0)).toBe('尚未更新');
  });
});

describe('formatDate', () => {
  const day = (y: number, m: number, d: number) =>
    new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(y, m - 1, d));
  // 2027-03-01 00:00 in Shanghai, as whole seconds the way the service and the native side send it.
  const march1 = 1_803_830_400;
  it.each([
    ['seconds since 1970', march1, day(2027, 3, 1)],
    ['seconds, 30 days on', march1 + 30 * 86_400, day(2027, 3, 31)],
    ['seconds late in the day stay on that day here', march1 + 86_399, day(2027, 3, 1)],
    ['ISO with offset', '2027-02-28T23:30:00+08:00', day(2027, 2, 28)],
    ['space instead of T', '2027-03-01 09:00:00', day(2027, 3, 1)],
    ['a calendar date', '2027-03-01', day(2027, 3, 1)],
    ['absent', null, '—'],
    ['empty', '', '—'],
    ['not a finite number', Number.NaN, '—'],
    ['unreadable is shown as written', '下周一', '下周一'],
  ])('%s', (_name, value, shown) => {
    expect(formatDate(value)).toBe(shown);
  });
});
