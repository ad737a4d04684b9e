// Fixtures for large subscriptions: one group of `count` nodes (as real
// subscriptions of a few thousand nodes have), over the regions of the
// region filter, with GLOBAL listing the group and every node.
import type { MockFixtures } from './mockBridge';
import { connectedSnapshot, nodesSnapshot, signedInFixtures } from './fixtures';

const PLACES = [
  '🇺🇸 美国 圣何塞',
  '🇯🇵 日本 东京',
  '🇭🇰 香港',
  '🇸🇬 新加坡',
  '🇩🇪 德国 法兰克福',
  '🇬🇧 英国 伦敦',
  '🇹🇼 台湾 台北',
  '🇨🇦 加拿大 多伦多',
  '备用线路',
];

/** Distinct names such as "🇯🇵 日本 东京 0001 · IPLC". */
export function manyNodeNames(count: number): string[] {
  return Array.from({ length: count }, (_, i) => {
    const place = PLACES[i % PLACES.length];
    const tag = i % 3 === 0 ? ' · IPLC' : '';
    return `${place} ${String(i).padStart(4, '0')}${tag}`;
  });
}

export const BIG_GROUP = '节点选择';

/** Connected, in rule mode, with `count` nodes; `selected` indexes the selected node. */
export function manyNodesFixtures(count: number, selected = 0): MockFixtures {
  const fixtures = signedInFixtures();
  const names = manyNodeNames(count);
  fixtures.snapshot = connectedSnapshot();
  fixtures.nodes = nodesSnapshot({
    routes:
      count === 0
        ? []
        : [
            { group: BIG_GROUP, selected: names[selected] ?? names[0], choices: names },
            { group: 'GLOBAL', selected: BIG_GROUP, choices: [BIG_GROUP, ...names] },
          ],
  });
  fixtures.routing.targets = count === 0 ? [] : [BIG_GROUP, 'GLOBAL'];
  return fixtures;
}
