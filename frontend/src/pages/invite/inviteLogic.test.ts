import { describe, expect, it } from 'vitest';
import { currentCode, inviteLink, newCode, pagerOf, rateLine } from './inviteLogic';

describe('rateLine', () => {
  it.each([
    ['one level', [20], '佣金比例 20%'],
    ['two levels', [20, 10], '分级佣金比例 1级 20% · 2级 10%'],
    ['three levels with a fraction', [20, 10, 2.5], '分级佣金比例 1级 20% · 2级 10% · 3级 2.5%'],
    ['no rates', [], ''],
    ['not a list', undefined, ''],
  ])('%s', (_name, rates, line) => {
    expect(rateLine(rates)).toBe(line);
  });
});

describe('pagerOf', () => {
  it.each([
    ['first of three', { page: 1, page_size: 10, total: 25 }, { shown: true, text: '第 1 / 3 页', hasPrevious: false, hasNext: true }],
    ['middle', { page: 2, page_size: 10, total: 25 }, { shown: true, text: '第 2 / 3 页', hasPrevious: true, hasNext: true }],
    ['last of three', { page: 3, page_size: 10, total: 25 }, { shown: true, text: '第 3 / 3 页', hasPrevious: true, hasNext: false }],
    ['exactly full pages', { page: 2, page_size: 10, total: 20 }, { shown: true, text: '第 2 / 2 页', hasPrevious: true, hasNext: false }],
    ['one page only', { page: 1, page_size: 10, total: 10 }, { shown: false, hasNext: false }],
    ['no records', { page: 1, page_size: 10, total: 0 }, { shown: false, hasNext: false }],
    ['broken size', { page: 1, page_size: 0, total: 25 }, { shown: false, hasNext: false }],
  ])('%s', (_name, details, expected) => {
    expect(pagerOf(details)).toMatchObject(expected);
  });
});

describe('codes and links', () => {
  it('percent-encodes the code in the link', () => {
    expect(inviteLink('https://nav.example/', 'a b&c/é')).toBe('https://nav.example/?invite=a%20b%26c%2F%C3%A9');
  });

  it('keeps the chosen code only while it is listed', () => {
    const codes = [{ code: 'A' }, { code: 'B' }];
    expect(currentCode(codes, 'B')).toBe('B');
    expect(currentCode(codes, 'Z')).toBe('A');
    expect(currentCode(codes, '')).toBe('A');
    expect(currentCode([], 'A')).toBe('');
  });

  it('finds the generated code even when it is listed last', () => {
    expect(newCode({ codes: [{ code: 'A' }, { code: 'B' }] }, { codes: [{ code: 'A' }, { code: 'B' }, { code: 'C' }] })).toBe('C');
    expect(newCode(null, { codes: [{ code: 'A' }] })).toBe('A');
    expect(newCode({ codes: [{ code: 'A' }] }, { codes: [{ code: 'A' }] })).toBe('');
  });
});
