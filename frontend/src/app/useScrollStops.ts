import { useLayoutEffect, type RefObject } from 'react';

/**
 * Gives every box under `root` (the root itself included) that matches
 * `selector` and holds more than it shows a place in the Tab order: a
 * keyboard scrolls only what has the focus, so a long code line in a notice
 * or long release notes could otherwise be read with a pointer alone. Looked
 * at again when `content` changes and whenever a box changes its size (a
 * dialog that opens, a window made narrower).
 */
export function useScrollStops(root: RefObject<HTMLElement | null>, selector: string, content: unknown) {
  useLayoutEffect(() => {
    const top = root.current;
    if (!top) return undefined;
    const boxes = [top, ...Array.from(top.querySelectorAll<HTMLElement>(selector))].filter((el) => el.matches(selector));
    const look = () => {
      for (const box of boxes) {
        const scrolls = box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1;
        if (scrolls) box.tabIndex = 0;
        else box.removeAttribute('tabindex');
      }
    };
    look();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(look);
    for (const box of boxes) observer.observe(box);
    return () => observer.disconnect();
  }, [root, selector, content]);
}
