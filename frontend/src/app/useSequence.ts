import { useCallback, useEffect, useRef } from 'react';

/**
 * A poll chain that never overlaps itself: `run` is called at mount, and each
 * time its promise settles the next call is scheduled after the delay it
 * returns. Unmounting (or StrictMode's trial unmount) ends the chain; an
 * answer that arrives afterwards schedules nothing.
 */
export function useChainedPoll(run: () => Promise<number>): void {
  const runRef = useRef(run);
  runRef.current = run;
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const step = () => {
      let next: Promise<number>;
      try {
        next = runRef.current();
      } catch {
        next = Promise.resolve(1000);
      }
      next.then(
        (delay) => {
          if (alive) timer = setTimeout(step, delay);
        },
        () => {
          if (alive) timer = setTimeout(step, 1000);
        },
      );
    };
    step();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
}

/** A mounted flag for guarding answers that arrive after unmount. */
export function useMounted(): () => boolean {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(() => mounted.current, []);
}
