import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NodeDelay } from '../../api/types';
import { DelayStore } from '../../app/delayStore';
import { delayLabel } from '../../format';
import { columnsFor, NodeList, ROW_PITCH, windowOf, type NodeListProps } from './NodeList';

// Counting the delay labels made counts the rows that rendered.
vi.mock('../../format', async (original) => {
  const actual = await original<typeof import('../../format')>();
  return { ...actual, delayLabel: vi.fn(actual.delayLabel) };
});
const labels = vi.mocked(delayLabel);

const NAMES = Array.from({ length: 5000 }, (_, i) => `美国 圣何塞 ${String(i).padStart(4, '0')}`);

const props = (overrides: Partial<NodeListProps> = {}): NodeListProps => ({
  group: '节点选择',
  names: NAMES,
  delays: new DelayStore(),
  pending: null,
  selected: null,
  disabled: false,
  filterKey: '',
  onPick: vi.fn(),
  ...overrides,
});

// The rows found by their buttons' labels, not by role and computed name:
// that query weighs every button's accessible name each call, which over
// the windowed list's dozens of rows took a loaded machine past the test's
// limit. Each row's name as assistive technology gets it is tested below.
const rows = () => [...document.querySelectorAll<HTMLElement>('button[aria-label^="选择节点 "]')];
const shownNames = () => rows().map((b) => b.getAttribute('aria-label')!.slice('选择节点 '.length));
const rowButton = (name: string) => {
  const found = rows().find((b) => b.getAttribute('aria-label') === `选择节点 ${name}`);
  if (!found) throw new Error(`no row for ${name}`);
  return found;
};

// jsdom has no layout: give the list's box the size a 3-column panel has.
const layout = (width: number, height: number) => {
  const spies = [
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(width),
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(height),
  ];
  return () => spies.forEach((s) => s.mockRestore());
};

const scrollTo = (top: number) => {
  const box = document.querySelector('.node-scroller') as HTMLElement;
  box.scrollTop = top;
  fireEvent.scroll(box);
};

afterEach(() => {
  vi.restoreAllMocks();
  labels.mockClear();
});

describe('node list windowing', () => {
  it.each([
    [0, 1],
    [219, 1],
    [448, 2],
    [675, 2],
    [676, 3],
    [712, 3],
  ])('fits %i px into %i columns of at least 220 px', (width, columns) => {
    expect(columnsFor(width)).toBe(columns);
  });

  it.each([
    // count, columns, first row, height → [start, end)
    [10, 3, 0, 480, 0, 10],
    // 480 px show 11 rows (one cut at each edge), and 6 more on each side
    [5000, 3, 0, 480, 0, 3 * (11 + 6)],
    [5000, 3, 100, 480, 3 * 94, 3 * 117],
    [5000, 3, 1666, 480, 3 * 1660, 5000],
    [5000, 1, 99999, 480, 5000, 5000],
    [7, 2, 0, 0, 0, 7],
  ])('keeps rows in view and a margin: %i items, %i columns, row %i', (count, columns, first, height, start, end) => {
    expect(windowOf(count, columns, first, height)).toEqual({ start, end });
  });

  it('puts only the rows in view and a margin in the document, and follows the scroll', () => {
    const restore = layout(712, 480);
    render(<NodeList {...props()} />);
    expect(rows().length).toBe(3 * 17);
    expect(shownNames()[0]).toBe(NAMES[0]);
    const list = document.querySelector('.node-list') as HTMLElement;
    expect(list.style.height).toBe(`${Math.ceil(5000 / 3) * ROW_PITCH - 8}px`);

    act(() => scrollTo(1000 * ROW_PITCH));
    const names = shownNames();
    expect(names).toContain(NAMES[3000]);
    expect(names).not.toContain(NAMES[0]);
    expect(rows().length).toBe(3 * 23);
    // Every row sits where its index puts it.
    const item = rowButton(NAMES[3001]).parentElement!;
    expect(item.style.top).toBe(`${1000 * ROW_PITCH}px`);
    const left = (i: number) => rowButton(NAMES[i]).parentElement!.style.left;
    expect(new Set([left(3000), left(3001), left(3002)]).size).toBe(3);
    expect(left(3003)).toBe(left(3000));
    act(() => scrollTo(1666 * ROW_PITCH));
    expect(shownNames().at(-1)).toBe(NAMES[4999]);
    // A screen reader learns each rendered row's place in the whole list.
    const lastItem = rowButton(NAMES[4999]).closest('li')!;
    expect(lastItem).toHaveAttribute('aria-posinset', '5000');
    expect(lastItem).toHaveAttribute('aria-setsize', '5000');
    restore();
  });

  it('brings the selected node into view when a group shows, and starts a new filter from the top', () => {
    const restore = layout(712, 480);
    const { rerender } = render(<NodeList {...props({ selected: NAMES[3000] })} />);
    const box = document.querySelector('.node-scroller') as HTMLElement;
    expect(box.scrollTop).toBeGreaterThan(900 * ROW_PITCH);
    const node = rowButton(NAMES[3000]);
    expect(node).toHaveAttribute('aria-pressed', 'true');
    expect(node).toHaveClass('selected');
    // A pick elsewhere does not move the list.
    const top = box.scrollTop;
    rerender(<NodeList {...props({ selected: NAMES[3001] })} />);
    expect(box.scrollTop).toBe(top);
    rerender(<NodeList {...props({ selected: NAMES[3001], names: NAMES.slice(0, 40), filterKey: '40' })} />);
    expect(box.scrollTop).toBe(0);
    expect(shownNames()[0]).toBe(NAMES[0]);
    restore();
  });

  it('keeps a focused row (and its neighbours) while it is scrolled away', () => {
    const restore = layout(712, 480);
    render(<NodeList {...props()} />);
    const third = rowButton(NAMES[3]);
    act(() => third.focus());
    act(() => scrollTo(1000 * ROW_PITCH));
    expect(document.activeElement).toBe(third);
    const names = shownNames();
    expect(names.slice(0, 3)).toEqual([NAMES[2], NAMES[3], NAMES[4]]);
    expect(names).not.toContain(NAMES[6]);
    act(() => third.blur());
    expect(shownNames()).not.toContain(NAMES[3]);
    restore();
  });

  it('has the next and the previous node ready for Tab before any scroll catches up', () => {
    const restore = layout(712, 480);
    render(<NodeList {...props()} />);
    const last = shownNames().length - 1;
    act(() => rowButton(NAMES[last]).focus());
    expect(shownNames()).toContain(NAMES[last + 1]);
    act(() => scrollTo(1000 * ROW_PITCH));
    const first = NAMES.indexOf(shownNames().find((name) => NAMES.indexOf(name) >= 2000)!);
    act(() => rowButton(NAMES[first]).focus());
    expect(shownNames()).toContain(NAMES[first - 1]);
    restore();
  });

  it('renders again only the row whose delay changed, and marks the pending pick first', () => {
    const restore = layout(712, 480);
    const pending: Record<string, NodeDelay> = Object.fromEntries(NAMES.map((n) => [n, { status: 'pending', ms: null }]));
    const delays = new DelayStore(pending);
    const { rerender } = render(<NodeList {...props({ delays, selected: NAMES[1] })} />);
    expect(rowButton(NAMES[2])).toHaveAccessibleDescription('测速中');
    labels.mockClear();
    act(() => delays.set({ ...pending, [NAMES[2]]: { status: 'ok', ms: 88 } }));
    expect(labels).toHaveBeenCalledTimes(1);
    const measured = rowButton(NAMES[2]);
    expect(measured).toHaveAccessibleDescription('88 ms');
    expect(measured.closest('li')!.querySelector('.node-delay')).toHaveClass('measured');

    labels.mockClear();
    act(() => delays.set(pending));
    rerender(<NodeList {...props({ delays, selected: NAMES[1], pending: NAMES[1], disabled: true })} />);
    const picked = rowButton(NAMES[1]);
    expect(picked).toHaveClass('pending');
    expect(picked).not.toHaveClass('selected');
    expect(picked).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByLabelText('正在切换')).toBeInTheDocument();
    restore();
  });

  it('names each node once and tells its delay and whether it is current as the description', () => {
    const delays = new DelayStore({ 香港: { status: 'ok', ms: 38 }, 日本: { status: '超时', ms: null }, 台湾: { status: 'pending', ms: null } });
    render(<NodeList {...props({ names: ['香港', '日本', '台湾', '美国'], delays, selected: '香港', pending: '日本' })} />);
    const cases: Array<[string, string]> = [
      ['香港', '38 ms 当前节点'],
      ['日本', '超时 正在切换'],
      ['台湾', '测速中'],
      ['美国', '未测速'],
    ];
    for (const [name, description] of cases) {
      const button = screen.getByRole('button', { name: `选择节点 ${name}` });
      expect(button).toHaveAccessibleDescription(description);
      expect(button).not.toHaveAttribute('title');
    }
  });

  it('gives every row its full name as a title and picks by name', () => {
    const onPick = vi.fn();
    const long = '🇺🇸 美国 圣何塞 02 · IPLC 高速专线 · 原生解锁';
    render(<NodeList {...props({ names: ['香港 01', long], onPick })} />);
    const row = screen.getByRole('button', { name: `选择节点 ${long}` });
    // On the name itself, not the button: the button's description is its delay.
    expect(row.querySelector('.node-name')).toHaveAttribute('title', long);
    fireEvent.click(row);
    expect(onPick).toHaveBeenCalledWith(long);
  });
});
