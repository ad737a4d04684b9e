import { describe, expect, it } from 'vitest';
import type { CustomRule } from '../../api/types';
import { ruleTargets, validateRules } from './validateRules';

const ok: CustomRule = { kind: 'DOMAIN-SUFFIX', value: 'example.org', target: 'DIRECT' };

describe('validateRules', () => {
  it.each([
    ['no rules', [], ''],
    ['valid rules of every kind', [ok, { kind: 'DOMAIN', value: 'www.example.org', target: 'REJECT' }, { kind: 'IP-CIDR', value: ' 10.0.0.0/8 ', target: '香港 01' }, { kind: 'IP-CIDR6', value: 'fd00::/8', target: 'DIRECT' }], ''],
    ['empty value', [ok, { ...ok, value: '   ' }], '请填写第 2 条规则的匹配内容。'],
    ['space inside', [ok, { ...ok, value: 'exa mple.org' }], '第 2 条规则不能包含空格或逗号。'],
    ['comma', [{ ...ok, value: 'a.org,b.org' }], '第 1 条规则不能包含空格或逗号。'],
    ['full-width space', [{ ...ok, value: 'a\u3000b' }], '第 1 条规则不能包含空格或逗号。'],
    ['no target', [{ ...ok, target: '' }], '请选择第 1 条规则的处理方式。'],
    ['leading dot', [{ ...ok, value: '.example.org' }], '第 1 条规则只填写域名，例如 example.com，不包含网址前缀或通配符。'],
    ['url', [{ ...ok, kind: 'DOMAIN', value: 'https://example.org' }], '第 1 条规则只填写域名，例如 example.com，不包含网址前缀或通配符。'],
    ['wildcard', [{ ...ok, value: '*.example.org' }], '第 1 条规则只填写域名，例如 example.com，不包含网址前缀或通配符。'],
    ['backslash', [{ ...ok, value: 'example\\org' }], '第 1 条规则只填写域名，例如 example.com，不包含网址前缀或通配符。'],
    ['IPv4 without prefix', [{ ...ok, kind: 'IP-CIDR', value: '10.0.0.1' }], '第 1 条规则需要网段前缀，例如 192.168.0.0/16。'],
    ['IPv6 without prefix', [{ ...ok, kind: 'IP-CIDR6', value: 'fd00::1' }], '第 1 条规则需要网段前缀，例如 2001:db8::/32。'],
    ['first problem wins', [{ ...ok, value: '' }, { ...ok, value: 'a b' }], '请填写第 1 条规则的匹配内容。'],
  ] as Array<[string, CustomRule[], string]>)('%s', (_name, rules, problem) => {
    expect(validateRules(rules)).toBe(problem);
  });

  it('offers direct and reject first, then targets without GLOBAL, each once', () => {
    expect(ruleTargets(['GLOBAL', '节点选择', 'DIRECT', '香港 01', '节点选择'])).toEqual(['DIRECT', 'REJECT', '节点选择', '香港 01']);
  });
});
