import { describe, expect, it } from 'vitest';
import { formatMoney, handlingFee, keepMethod, orderFee, periodLabel, orderStatusLabel, plainDescription, toNumber } from './storeLogic';

const yuan = (n: number) => new Intl.NumberFormat('zh-CN', { style: 'currency', currency: 'CNY' }).format(n);

describe('money and fees', () => {
  it.each([
    ['whole cents', 10180, yuan(101.8)],
    ['zero', 0, yuan(0)],
    ['numeric text', '1999', yuan(19.99)],
    ['absent', undefined, yuan(0)],
    ['not a number', 'abc', yuan(0)],
    ['NaN', Number.NaN, yuan(0)],
    ['infinity', Number.POSITIVE_INFINITY, yuan(0)],
  ])('formatMoney: %s', (_name, cents, shown) => {
    expect(formatMoney(cents)).toBe(shown);
    expect(formatMoney(cents)).not.toContain('NaN');
  });

  const method = (percent: unknown, fixed: unknown) =>
    ({ id: 1, name: 'm', handling_fee_percent: percent, handling_fee_fixed: fixed }) as never;

  it.each([
    ['1.5 % and 30 fixed on 10,000', 10000, method(1.5, 30), 180],
    ['numeric texts', '10000', method('1.5', '30'), 180],
    ['half a cent rounds up', 100, method(0.5, 0), 1],
    ['just under half rounds down', 99, method(0.5, 0), 0],
    ['binary noise at a half (34.4999…)', 1500, method(2.3, 0), 35],
    ['absent fee fields', 10000, method(undefined, undefined), 0],
    ['non-finite percent counts as 0', 10000, method('NaN', 30), 30],
    ['infinite fixed counts as 0', 10000, method(1, Number.POSITIVE_INFINITY), 100],
    ['empty text counts as 0', 10000, method('', ''), 0],
    ['no method chosen', 10000, null, 0],
    ['free order', 0, method(1.5, 30), 0],
    ['negative total', -100, method(1.5, 30), 0],
  ])('handlingFee: %s', (_name, total, m, fee) => {
    expect(handlingFee(total, m)).toBe(fee);
  });

  it('shows the computed fee while unpaid and the order\'s own afterwards', () => {
    const m = method(1.5, 30);
    expect(orderFee({ status: 0, total_amount: 10000, handling_amount: 999 }, m)).toBe(180);
    expect(orderFee({ status: 1, total_amount: 10000, handling_amount: 175 }, m)).toBe(175);
    expect(orderFee({ status: 3, total_amount: 10000, handling_amount: 'x' }, m)).toBe(0);
  });

  it('reads numbers leniently', () => {
    expect([toNumber(' 12 '), toNumber(true), toNumber(null), toNumber('1e3')]).toEqual([12, 0, 0, 1000]);
  });
});

describe('labels', () => {
  it('names known periods and shows others unchanged', () => {
    expect(periodLabel('quarter_price')).toBe('季付');
    expect(periodLabel('reset_price')).toBe('流量重置');
    expect(periodLabel('weekly')).toBe('weekly');
    expect(periodLabel('toString')).toBe('toString');
  });

  it('names order states', () => {
    expect([0, 1, 2, 3, 4, 5, '0'].map(orderStatusLabel)).toEqual([
      '待支付', '正在开通', '已取消', '已开通', '已折抵', '订单状态更新中', '订单状态更新中',
    ]);
  });

  it('keeps a chosen method that is still offered, else takes the first', () => {
    const methods = [{ id: 3 }, { id: 7 }];
    expect(keepMethod(7, methods)).toBe(7);
    expect(keepMethod(9, methods)).toBe(3);
    expect(keepMethod(0, methods)).toBe(3);
    expect(keepMethod(7, [])).toBe(0);
    expect(keepMethod(0, [{ id: 0 }, { id: 5 }])).toBe(5);
  });
});

describe('plainDescription', () => {
  it.each([
    ['heading and bold list item', '## 高速线路\n- **不限** 设备', '高速线路\n• 不限 设备'],
    ['every heading level', '# a\n###### b', 'a\nb'],
    ['heading mark without space', '#标题', '标题'],
    ['list marks with surrounding spaces', '  *   one\n+ two\n- three', '• one\n• two\n• three'],
    ['bold at a line start is no list', '**粗体** 开头', '粗体 开头'],
    ['shortest bold match first', '**a** and **b**', 'a and b'],
    ['a lone pair of asterisks stays', '5 ** 2', '5 ** 2'],
    ['hash inside a line stays', 'C# 与 ## 中间', 'C# 与 ## 中间'],
    ['dash without space stays', '-10%', '-10%'],
    ['absent', undefined, ''],
  ])('%s', (_name, input, output) => {
    expect(plainDescription(input)).toBe(output);
  });
});
