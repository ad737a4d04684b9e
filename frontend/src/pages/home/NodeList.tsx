import { memo, useCallback, useId, useLayoutEffect, useMemo, useRef, useState, type FocusEvent } from 'react';
import { Check, ChevronRight, LoaderCircle } from 'lucide-react';
import type { NodeDelay } from '../../api/types';
import { useNodeDelay, type DelayStore } from '../../app/delayStore';
import { delayLabel } from '../../format';
import { NODES } from '../../texts/home';
import { regionOf } from './homeLogic';
import { heldButton } from '../../app/heldButton';

// Subscriptions reach a few thousand nodes. Only the rows in (and near) the
// list's own scroll box are in the document; the rest is empty space of the
// right height. Rows have one fixed height (also set in the style sheet), so
// a row's place follows from its index alone.
export const ROW_HEIGHT = 44;
export const ROW_GAP = 8;
export const ROW_PITCH = ROW_HEIGHT + ROW_GAP;
/** The narrowest column, as the grid of short lists had it. */
export const MIN_COLUMN = 220;
/** Rows kept beyond each edge of the box, so scrolling and Tab never reach an empty spot. */
export const OVERSCAN_ROWS = 6;
/** The box height assumed before layout has measured it (and where there is no layout). */
export const FALLBACK_HEIGHT = 560;

export function columnsFor(width: number): number {
  if (!(width > 0)) return 1;
  return Math.max(1, Math.floor((width + ROW_GAP) / (MIN_COLUMN + ROW_GAP)));
}

/** The items [start, end) to render for a box scrolled to `firstRow`. */
export function windowOf(count: number, columns: number, firstRow: number, height: number): { start: number; end: number } {
  const rows = Math.ceil(count / columns);
  const shownRows = Math.ceil((height > 0 ? height : FALLBACK_HEIGHT) / ROW_PITCH) + 1;
  const from = Math.min(Math.max(0, firstRow - OVERSCAN_ROWS), rows);
  const to = Math.min(rows, Math.max(0, firstRow) + shownRows + OVERSCAN_ROWS);
  return { start: from * columns, end: Math.min(count, Math.max(from, to) * columns) };
}

interface RowProps {
  name: string;
  delays: DelayStore;
  pending: boolean;
  selected: boolean;
  disabled: boolean;
  top: number;
  column: number;
  columns: number;
  /** The row's place in the whole list (from 1) and the list's length: only a window of it is rendered. */
  position: number;
  count: number;
  onPick(name: string): void;
}

// Every prop is a plain value or stays the same, and the row reads its own
// node's delay from the store, so it renders again only when its own node
// changed: a delay result redraws one row, a poll with nothing new none.
const NodeRow = memo(function NodeRow(props: RowProps) {
  const { name, pending, selected, column, columns } = props;
  const { flag } = regionOf(name);
  const delay: NodeDelay | undefined = useNodeDelay(props.delays, name);
  const status = delay?.status;
  const share = `(100% + ${ROW_GAP}px) / ${columns}`;
  const id = useId();
  // The delay is the button's description, not part of its name, so it sits
  // beside the button in the row's grid, over a column the button leaves
  // free for it; the mark of the current (or pending) node describes it too,
  // through its text (a description is made of text, never of labels).
  const delayId = id + 'delay';
  const markId = id + 'mark';
  return (
    <li
      data-name={name}
      aria-posinset={props.position}
      aria-setsize={props.count}
      style={{ top: props.top, left: `calc(${share} * ${column})`, width: `calc(${share} - ${ROW_GAP}px)` }}
    >
      <button
        type="button"
        className={'node-item' + (pending ? ' pending' : selected ? ' selected' : '')}
        aria-label={NODES.choosePrefix + name}
        aria-describedby={pending || selected ? delayId + ' ' + markId : delayId}
        aria-pressed={selected}
        {...heldButton(props.disabled, () => props.onPick(name))}
      >
        <span className="node-flag" aria-hidden="true">
          {flag}
        </span>
        <span className="node-name" title={name}>
          {name}
        </span>
        {pending ? (
          <span className="node-mark" id={markId} role="img" aria-label={NODES.switchingNode}>
            <LoaderCircle size={16} className="spin" aria-hidden="true" />
            <span className="visually-hidden">{NODES.switchingNode}</span>
          </span>
        ) : selected ? (
          <span className="node-mark node-check" id={markId} role="img" aria-label={NODES.currentNode}>
            <Check size={16} aria-hidden="true" />
            <span className="visually-hidden">{NODES.currentNode}</span>
          </span>
        ) : (
          <ChevronRight size={16} className="node-chevron node-mark" aria-hidden="true" />
        )}
      </button>
      <span className={'node-delay' + (status === 'ok' ? ' measured' : '')} id={delayId} aria-hidden="true">
        {delayLabel(delay)}
      </span>
    </li>
  );
});

export interface NodeListProps {
  /** The group the names belong to; a new group brings its selected node into view. */
  group: string;
  /** The matching names, in the order shown. */
  names: string[];
  /** Each row reads its node's delay here (a delay result renders only its row). */
  delays: DelayStore;
  pending: string | null;
  selected: string | null;
  disabled: boolean;
  /** Out of sight and of the accessibility tree, its rows kept for when it shows again. */
  hidden?: boolean;
  /** A change (of the search or the region filter) starts the list from its top. */
  filterKey: string;
  onPick(name: string): void;
}

export function NodeList(props: NodeListProps) {
  const { group, names, delays, pending, selected, disabled, filterKey } = props;
  const hidden = props.hidden === true;
  const hiddenRef = useRef(hidden);
  hiddenRef.current = hidden;
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const [firstRow, setFirstRow] = useState(0);
  const firstRowRef = useRef(0);
  const [focused, setFocused] = useState<string | null>(null);
  const [tip, setTip] = useState<string | null>(null);
  const pick = useRef(props.onPick);
  pick.current = props.onPick;
  const onPick = useCallback((name: string) => pick.current(name), []);

  const columns = columnsFor(box.width);
  const rows = Math.ceil(names.length / columns);
  const height = Math.max(0, rows * ROW_PITCH - ROW_GAP);

  const measure = useCallback(() => {
    const outer = scroller.current;
    const inner = list.current;
    if (!outer || !inner) return { width: 0, height: 0 };
    return { width: inner.clientWidth, height: outer.clientHeight };
  }, []);

  const showRow = useCallback((row: number) => {
    firstRowRef.current = row;
    setFirstRow(row);
  }, []);

  useLayoutEffect(() => {
    const update = () => {
      // A hidden list measures nothing; it keeps the size it had, and so
      // the rows it had, for when it shows again.
      if (hiddenRef.current) return;
      const next = measure();
      setBox((current) => (current.width === next.width && current.height === next.height ? current : next));
    };
    update();
    if (typeof ResizeObserver === 'undefined' || !scroller.current) return undefined;
    const observer = new ResizeObserver(update);
    observer.observe(scroller.current);
    return () => observer.disconnect();
  }, [measure]);

  // A new group (and the first showing) brings its selected node into view; a
  // new search or region filter starts from the top.
  const shownGroup = useRef<string | null>(null);
  useLayoutEffect(() => {
    const outer = scroller.current;
    if (!outer) return;
    let top = 0;
    if (shownGroup.current !== group) {
      shownGroup.current = group;
      const index = selected === null ? -1 : names.indexOf(selected);
      if (index >= 0) {
        const { width, height: visible } = measure();
        const rowTop = Math.floor(index / columnsFor(width)) * ROW_PITCH;
        const view = visible > 0 ? visible : FALLBACK_HEIGHT;
        if (rowTop + ROW_HEIGHT > view) top = Math.max(0, rowTop - (view - ROW_HEIGHT) / 2);
      }
    }
    outer.scrollTop = top;
    showRow(Math.floor(top / ROW_PITCH));
    // Only these two keys move the list; the names change with every sync.
  }, [group, filterKey]);

  const onScroll = () => {
    const outer = scroller.current;
    if (!outer) return;
    const row = Math.floor(outer.scrollTop / ROW_PITCH);
    if (row !== firstRowRef.current) showRow(row);
  };

  const { start, end } = windowOf(names.length, columns, firstRow, box.height);
  const focusedIndex = useMemo(() => (focused === null ? -1 : names.indexOf(focused)), [names, focused]);
  const indices: number[] = [];
  // The focused row and its neighbours are always there: focus is not lost
  // while the row is scrolled away, and Tab (or Shift+Tab) finds the next
  // node at once, however fast it is pressed, before the box has scrolled
  // and the window followed.
  if (focusedIndex >= 0 && focusedIndex - 1 < start) {
    for (let i = Math.max(0, focusedIndex - 1); i <= focusedIndex + 1 && i < start; i += 1) indices.push(i);
  }
  for (let i = start; i < end; i += 1) indices.push(i);
  if (focusedIndex >= 0 && focusedIndex + 1 >= end) {
    for (let i = Math.max(end, focusedIndex - 1); i <= focusedIndex + 1 && i < names.length; i += 1) indices.push(i);
  }

  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const item = (event.target as HTMLElement).closest('li');
    const name = item?.dataset.name;
    if (name === undefined) return;
    setFocused(name);
    // A name cut short shows in full under the list while the row has the
    // keyboard's focus (the pointer gets the row's title).
    const label = item?.querySelector('.node-name');
    let keyboard = false;
    try {
      keyboard = (event.target as HTMLElement).matches(':focus-visible');
    } catch {
      keyboard = false;
    }
    setTip(keyboard && label !== null && label !== undefined && label.scrollWidth > label.clientWidth ? name : null);
  };
  const onBlur = (event: FocusEvent<HTMLUListElement>) => {
    if (list.current && event.relatedTarget instanceof Node && list.current.contains(event.relatedTarget)) return;
    setFocused(null);
    setTip(null);
  };

  return (
    <div className="node-window" hidden={hidden}>
      <div className="node-scroller" ref={scroller} onScroll={onScroll}>
        <ul className="node-list" ref={list} style={{ height }} onFocus={onFocus} onBlur={onBlur}>
          {indices.map((index) => {
            const name = names[index];
            return (
              <NodeRow
                key={name}
                name={name}
                delays={delays}
                pending={pending === name}
                selected={selected === name}
                disabled={disabled}
                top={Math.floor(index / columns) * ROW_PITCH}
                column={index % columns}
                columns={columns}
                position={index + 1}
                count={names.length}
                onPick={onPick}
              />
            );
          })}
        </ul>
      </div>
      {tip !== null && (
        <p className="node-focus-tip" aria-hidden="true">
          {tip}
        </p>
      )}
    </div>
  );
}
