import { describe, expect, it } from 'vitest';
import { devicesLine, dialogHeading, dialogLine } from './accountLogic';

describe('sign-in dialog texts', () => {
  it.each([
    ['starting sign-in', { phase: 'starting', registration: false }, '在浏览器中完成登录', '正在准备授权页面…'],
    ['waiting sign-in', { phase: 'waiting', registration: false }, '在浏览器中完成登录', '使用官网已登录的账号，确认授权后即可回到这里。'],
    ['waiting registration', { phase: 'waiting', registration: true }, '在浏览器中注册账号', '在官网完成注册后，确认授权即可回到客户端。'],
    ['failed registration', { phase: 'error', registration: true }, '登录尚未完成', '在官网完成注册后，确认授权即可回到客户端。'],
  ])('%s', (_name, login, heading, line) => {
    expect(dialogHeading(login)).toBe(heading);
    expect(dialogLine(login)).toBe(line);
  });
});

describe('devicesLine', () => {
  it.each([
    ['count and limit', 2, 5, '2 / 5'],
    ['limit 0 means none', 2, 0, '2 / 不限'],
    ['no subscription yet', undefined, undefined, '— / 不限'],
  ])('%s', (_name, count, limit, line) => {
    expect(devicesLine(count, limit)).toBe(line);
  });
});
