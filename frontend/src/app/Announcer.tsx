import { useEffect, useState } from 'react';

// One polite live region for the whole page, there from the first render:
// screen readers read changes to a region they already know, and often miss
// one that arrives together with its text. Errors are not said here; they
// stay in their own alert lines, which interrupt.
let speak: ((text: string) => void) | null = null;

/** Has screen readers say `text` when they next pause, once per call. */
export function announce(text: string): void {
  speak?.(text);
}

export function Announcer() {
  const [text, setText] = useState('');
  useEffect(() => {
    // The same words twice in a row are still a change: a no-break space
    // comes and goes at the end, which is not read.
    speak = (next) => setText((current) => (current === next ? next + '\u00a0' : next));
    return () => {
      speak = null;
    };
  }, []);
  return (
    <p className="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
      {text}
    </p>
  );
}
