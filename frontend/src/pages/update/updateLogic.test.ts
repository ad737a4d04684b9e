import { describe, expect, it } from 'vitest';
import { initialUpdateStatus, percentage, progressLine, statusLine } from './updateLogic';

const status = (over: object) => ({ ...initialUpdateStatus(), ...over });

describe('update progress', () => {
  it.each([
    ['half', { phase: 'downloading', downloaded: 512, total: 1024 }, 50, '正在下载并校验更新 · 50%'],
    ['unknown size', { phase: 'downloading', downloaded: 512, total: null }, null, '正在下载并校验更新…'],
    ['zero size', { phase: 'downloading', downloaded: 0, total: 0 }, null, '正在下载并校验更新…'],
    ['capped at 100', { phase: 'downloading', downloaded: 2048, total: 1024 }, 100, '正在下载并校验更新 · 100%'],
    ['rounded', { phase: 'downloading', downloaded: 1, total: 3 }, 33, '正在下载并校验更新 · 33%'],
    ['installing', { phase: 'installing', downloaded: 1024, total: 1024 }, 100, '正在安装，请保持应用打开…'],
    ['restarting', { phase: 'restarting' }, null, '更新完成，正在重新启动…'],
  ])('%s', (_name, over, percent, line) => {
    expect(percentage(status(over))).toBe(percent);
    expect(progressLine(status(over))).toBe(line);
  });
});

describe('statusLine', () => {
  it.each([
    ['checking', { phase: 'checking' }, false, '正在检查更新…'],
    ['a button works', { phase: 'idle' }, true, '正在检查更新…'],
    ['error', { phase: 'error', error: '校验失败' }, false, '校验失败'],
    ['release', { phase: 'available', release: { version: '0.2.0', notes: '' } }, false, '发现新版本 v0.2.0'],
    ['running shows no checking line', { phase: 'downloading', release: { version: '0.2.0' } }, true, '发现新版本 v0.2.0'],
    ['current', { phase: 'current' }, false, '已是最新版本'],
    ['idle', { phase: 'idle' }, false, '会在后台自动检查新版本'],
  ])('%s', (_name, over, working, line) => {
    expect(statusLine(status(over), working)).toBe(line);
  });
});
