import { configure, act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMock } from '../../testing/installMock';
import { signedOutSnapshot } from '../../testing/fixtures';
import { testFrame } from '../account/testFrame';
import { StorePage } from './StorePage';
import { formatMoney } from './storeLogic';

// The machines running these are shared and often busy: allow slow renders.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

vi.mock('qrcode', () => ({
  default: { toDataURL: vi.fn(async (text: string) => 'data:image/png;base64,' + btoa(text)) },
}));

const plan = {
  id: 7,
  name: '山海',
  current: false,
  purchasable: true,
  periods: [
    { id: 'month_price', amount: 2500 },
    { id: 'year_price', amount: 24000 },
  ],
  transfer_gb: 200,
  speed_mbps: 0,
  device_limit: 5,
  description: '## 适合日常\n- **不限** 设备类型',
};
const methods = [
  { id: 3, name: '支付宝', handling_fee_percent: '1.5', handling_fee_fixed: 30 },
  { id: 4, name: '微信支付', handling_fee_percent: 0, handling_fee_fixed: 0 },
];
const order = (over: object = {}) => ({
  trade_no: 'T100',
  plan_name: '山海',
  period: 'month_price',
  status: 0,
  total_amount: 10000,
  discount_amount: 0,
  surplus_amount: 0,
  balance_amount: 0,
  surplus_credit: 0,
  handling_amount: 0,
  account_balance: 500,
  ...over,
});

let hidden = false;
beforeEach(() => {
  hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
});
afterEach(() => {
  vi.useRealTimers();
});

// The amount beside a label of the price breakdown.
const amountOf = (label: string) =>
  [...document.querySelectorAll('.order-breakdown dt')].find((dt) => dt.textContent === label)?.nextElementSibling?.textContent;

const setHidden = (value: boolean) => {
  hidden = value;
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
};

describe('StorePage', () => {
  it('shows the unpaid fee and total, then the order\'s own fee once paid', async () => {
    const bridge = installMock();
    bridge.state['store:index'] = { plans: [plan], balance: 500, order: order(), methods };
    render(<StorePage frame={testFrame()} />);
    const section = await screen.findByRole('region', { name: '套餐订单' });
    expect(amountOf('支付手续费')).toBe(formatMoney(180));
    expect(amountOf('待支付')).toBe(formatMoney(10180));

    bridge.state['store:order'] = order({ status: 1, handling_amount: 175 });
    await userEvent.click(within(section).getByRole('button', { name: '我已支付，刷新状态' }));
    expect(await within(section).findByText('支付金额')).toBeInTheDocument();
    expect(amountOf('支付手续费')).toBe(formatMoney(175));
    expect(amountOf('支付金额')).toBe(formatMoney(10175));
  });

  it('a free order needs no method and reads 确认开通', async () => {
    const bridge = installMock();
    bridge.state['store:index'] = { plans: [plan], balance: 0, order: order({ total_amount: 0 }), methods: [] };
    render(<StorePage frame={testFrame()} />);
    const button = await screen.findByRole('button', { name: '确认开通' });
    expect(button).not.toHaveAttribute('aria-disabled');
    expect(screen.queryByText('暂未提供可用支付方式，请稍后重试或联系客服。')).toBeNull();
  });

  it('polls an open order only while visible and refreshes the account once on activation', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = installMock();
    bridge.state['store:index'] = { plans: [plan], balance: 0, order: order(), methods };
    bridge.state['store:order'] = order();
    const frame = testFrame();
    render(<StorePage frame={frame} />);
    await screen.findByRole('region', { name: '套餐订单' });
    const reads = () => bridge.callsOf('store_request').filter((c) => c.args.action === 'order').length;

    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(reads()).toBe(1);
    setHidden(true);
    await act(() => vi.advanceTimersByTimeAsync(20000));
    expect(reads()).toBe(1);
    setHidden(false);
    bridge.state['store:order'] = order({ status: 3 });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(reads()).toBe(2);
    expect(await screen.findByText('套餐已开通，账户权益正在同步。')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(20000));
    expect(reads()).toBe(2);
    expect(frame.runAction).toHaveBeenCalledTimes(1);
    expect(frame.runAction).toHaveBeenCalledWith('refresh');
  });

  it('shows a QR code for a qr checkout and only a message for empty data', async () => {
    const bridge = installMock();
    bridge.state['store:index'] = { plans: [plan], balance: 0, order: order(), methods };
    bridge.state['store:checkout'] = { order: order(), kind: 'qr', data: 'pay://T100' };
    render(<StorePage frame={testFrame()} />);
    await userEvent.click(await screen.findByRole('button', { name: '前往支付' }));
    const img = await screen.findByRole('img', { name: '订单支付二维码' });
    expect(img.getAttribute('src')).toBe('data:image/png;base64,' + btoa('pay://T100'));
    expect(screen.getByText('请使用对应支付应用扫码付款。')).toBeInTheDocument();
    const checkout = bridge.callsOf('store_request').find((c) => c.args.action === 'checkout');
    expect(checkout?.args.payload).toEqual({ trade_no: 'T100', method: 3 });

    bridge.state['store:checkout'] = { order: order(), kind: 'qr', data: '' };
    await userEvent.click(screen.getByRole('button', { name: '前往支付' }));
    expect(await screen.findByText('付款已提交，正在确认开通结果。')).toBeInTheDocument();
    expect(screen.queryByRole('img', { name: '订单支付二维码' })).toBeNull();
  });

  it('signed out reads the catalog and offers sign-in instead of an order', async () => {
    const bridge = installMock();
    bridge.state['store:catalog'] = [plan];
    const frame = testFrame({}, signedOutSnapshot());
    render(<StorePage frame={frame} />);
    await userEvent.click(await screen.findByRole('button', { name: '选择套餐' }));
    expect(document.querySelector('.plan-description')?.textContent).toBe('适合日常\n• 不限 设备类型');
    expect(screen.queryByText(/账户余额/)).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: '账号登录后购买' }));
    expect(frame.runAction).toHaveBeenCalledWith('begin_browser_login');
    expect(bridge.callsOf('store_request').map((c) => c.args.action)).toEqual(['catalog']);
  });

  it('creates an order with the trimmed coupon and reloads the index after a failed save', async () => {
    const bridge = installMock();
    bridge.state['store:index'] = { plans: [plan], balance: 0, order: null, methods };
    render(<StorePage frame={testFrame()} />);
    await userEvent.click(await screen.findByRole('button', { name: '选择套餐' }));
    await userEvent.click(screen.getByRole('radio', { name: /年付/ }));
    await userEvent.type(screen.getByRole('textbox', { name: '优惠码（选填）' }), '  SPRING ');
    bridge.on('store_request', (a, s) => {
      if (a.action === 'save') throw { code: 'STORE_ERROR', message: '优惠码无效' };
      return s['store:' + String(a.action)];
    });
    await userEvent.click(screen.getByRole('button', { name: '创建订单' }));
    expect(await screen.findByText('优惠码无效')).toBeInTheDocument();
    const actions = bridge.callsOf('store_request').map((c) => c.args);
    expect(actions[1]).toEqual({ action: 'save', payload: { plan_id: 7, period: 'year_price', coupon_code: 'SPRING' } });
    expect(actions[2]).toEqual({ action: 'index' });
  });
});
