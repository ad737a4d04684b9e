import { useEffect, useState } from 'react';

// One polite live region for the whole page, there from the first render:
// screen readers read changes to a region they already know, and often miss
// one that arrives together with its text. Each announcement is a new child
// of the region, never new text in an old one: WebKitGTK tells assistive
// technology of an element added to a live region (children-changed), but
// of no text replaced inside it, so a replaced text is heard in Chromium
// and nowhere in the shipped window. Errors are not said here; they stay in
// their own alert lines, which interrupt.
let speak: ((text: string) => void) | null = null;

/** Has screen readers say `text` when they next pause, once per call. */
export function announce(text: string): void {
  speak?.(text);
}

interface Said {
  id: number;
  text: string;
}

/** `page`: what the user is on; leaving it drops what was said there. */
export function Announcer({ page }: { page?: string }) {
  const [said, setSaid] = useState<Said | null>(null);
  useEffect(() => {
    let next = 0;
    // A new element each time, the same words twice in a row included.
    speak = (text) => setSaid({ id: (next += 1), text });
    return () => {
      speak = null;
    };
  }, []);
  useEffect(() => {
    setSaid(null);
  }, [page]);
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
      {said && <p key={said.id}>{said.text}</p>}
    </div>
  );
}
