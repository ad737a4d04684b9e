import { describe, expect, it } from 'vitest';
import { nodesSnapshot } from '../testing/fixtures';
import { share } from './share';

const copy = <T,>(value: T): T => JSON.parse(JSON.stringify(value));

describe('share', () => {
  it('hands back the previous value for an equal reply, at any depth', () => {
    const before = nodesSnapshot({ delays: { '香港 01': { status: 'ok', ms: 80 } } });
    expect(share(before, copy(before))).toBe(before);
    expect(share([1, 'a', null], [1, 'a', null])).toEqual([1, 'a', null]);
    const list = [1, 2];
    expect(share(list, [1, 2])).toBe(list);
  });

  it('keeps every unchanged part when one delay changed', () => {
    const before = nodesSnapshot({
      testing: true,
      delays: { '香港 01': { status: 'pending', ms: null }, '日本 东京 01': { status: 'pending', ms: null } },
    });
    const reply = copy(before);
    reply.revision += 1;
    reply.delays['香港 01'] = { status: 'ok', ms: 61 };
    const after = share(before, reply);
    expect(after).not.toBe(before);
    expect(after).toEqual(reply);
    expect(after.routes).toBe(before.routes);
    expect(after.delays).not.toBe(before.delays);
    expect(after.delays['日本 东京 01']).toBe(before.delays['日本 东京 01']);
    expect(after.delays['香港 01']).toEqual({ status: 'ok', ms: 61 });
  });

  it.each([
    ['a key added', { a: 1 }, { a: 1, b: 2 }],
    ['a key removed', { a: 1, b: 2 }, { a: 1 }],
    ['a key replaced', { a: 1 }, { b: 1 }],
    ['an array grown', [1], [1, 2]],
    ['an array shrunk', [1, 2], [1]],
    ['null for an object', { a: { b: 1 } }, { a: null }],
    ['an object for an array', { a: [] }, { a: {} }],
    ['a key after equal ones', { a: 1, b: { c: 2 }, d: 3 }, { a: 1, b: { c: 2 }, d: 4 }],
    ['an item after equal ones', [1, [2], 3, 4], [1, [2], 5, 4]],
  ])('takes the new value for %s', (_name, before: unknown, next: unknown) => {
    const after = share(before, next);
    expect(after).not.toBe(before);
    expect(after).toEqual(next);
    expect(JSON.stringify(after)).toBe(JSON.stringify(next));
  });
});
