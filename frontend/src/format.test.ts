import { describe, expect, it } from 'vitest';
import { delayLabel, formatGigabytes, intervalLabel, syncTimeLabel } from './format';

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
