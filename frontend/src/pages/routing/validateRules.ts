import type { CustomRule } from '../../api/types';
import { KINDS, ruleProblem } from '../../texts/routing';

const exampleOf = (kind: string) => KINDS.find((k) => k.id === kind)?.example ?? '';

/** The first problem of a rule list (rules counted from 1), or '' when it can be sent. */
export function validateRules(rules: CustomRule[]): string {
  for (let i = 0; i < rules.length; i += 1) {
    const n = i + 1;
    const rule = rules[i];
    const value = rule.value.trim();
    if (value === '') return ruleProblem.empty(n);
    if (/[\s,]/u.test(value)) return ruleProblem.spaces(n);
    if (!rule.target) return ruleProblem.noTarget(n);
    if ((rule.kind === 'DOMAIN' || rule.kind === 'DOMAIN-SUFFIX') && (/[:/\\*]/.test(rule.value) || rule.value.startsWith('.'))) {
      return ruleProblem.domain(n);
    }
    if ((rule.kind === 'IP-CIDR' || rule.kind === 'IP-CIDR6') && !value.includes('/')) {
      return ruleProblem.prefix(n, exampleOf(rule.kind));
    }
  }
  return '';
}

/** Targets a rule may name: direct, reject, then the subscription's groups and nodes. */
export function ruleTargets(targets: string[]): string[] {
  const out = ['DIRECT', 'REJECT'];
  for (const t of targets) if (t !== 'GLOBAL' && !out.includes(t)) out.push(t);
  return out;
}
