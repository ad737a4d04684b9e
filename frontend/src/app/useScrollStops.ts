import { useLayoutEffect, type RefObject } from 'react';

/**
 * Gives every box under `root` (the root itself included) that matches
 * `selector` and holds more than it shows a place in the Tab order: a
 * keyboard scrolls only what has the focus, so a long code line in a notice
 * or long release notes could otherwise be read with a pointer alone. Looked
 * at again when `content` changes and whenever a box changes its size (a
 * dialog that opens, a window made narrower).
 *
 * A code block has no role of its own, so as a stop it would be a nameless
 * place for a screen reader: with `name` given, each `pre` that is a stop
 * becomes a group of that name.
 */
export function useScrollStops(root: RefObject<HTMLElement | null>, selector: string, content: unknown, name?: string) {
  useLayoutEffect(() => {
    const top = root.current;
    if (!top) return undefined;
    const boxes = [top, ...Array.from(top.querySelectorAll<HTMLElement>(selector))].filter((el) => el.matches(selector));
    const look = () => {
      for (const box of boxes) {
        const scrolls = box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1;
        if (scrolls) box.tabIndex = 0;
        else box.removeAttribute('tabindex');
        if (name === undefined || box.tagName !== 'PRE') continue;
        if (scrolls) {
          box.setAttribute('role', 'group');
          box.setAttribute('aria-label', name);
        } else {
          box.removeAttribute('role');
          box.removeAttribute('aria-label');
        }
      }
    };
    look();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(look);
    for (const box of boxes) observer.observe(box);
    return () => observer.disconnect();
  }, [root, selector, content, name]);
}
