import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AppSnapshot } from '../../api/types';
import { signedInSnapshot } from '../../testing/fixtures';
import { AccountPage } from './AccountPage';
import { testFrame } from './testFrame';

const dayShown = (date: Date) => new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit' }).format(date);
const expiryOf = (view: AppSnapshot) => {
  render(<AccountPage frame={testFrame({ page: 'account' }, view)} />);
  return screen.getByText('到期日期').nextElementSibling?.textContent;
};

describe('AccountPage expiry', () => {
  it('reads a numeric end as seconds, as the service sends an active 30-day plan', () => {
    const now = Math.floor(Date.now() / 1000);
    const base = signedInSnapshot();
    const view = { ...base, subscription: { ...base.subscription, expires_at: now + 30 * 86_400 } };
    expect(expiryOf(view)).toBe(dayShown(new Date((now + 30 * 86_400) * 1000)));
  });

  it.each([
    ['a plan without a fixed end', { expires_at: null }, '无固定到期日'],
    ['a plan whose end is empty', { expires_at: '' }, '无固定到期日'],
    ['an end written as a date text', { expires_at: '2027-03-01' }, dayShown(new Date(2027, 2, 1))],
  ])('%s', (_name, change, shown) => {
    const base = signedInSnapshot();
    expect(expiryOf({ ...base, subscription: { ...base.subscription, ...change } })).toBe(shown);
  });

  it('shows no end before the subscription arrives', () => {
    expect(expiryOf(signedInSnapshot({ subscription: null }))).toBe('—');
  });
});
