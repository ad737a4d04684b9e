import { useEffect, useRef } from 'react';

// Modal dialogs now shown, in the order they were opened: the last is on top.
const shown: HTMLDialogElement[] = [];
// What had the focus when each dialog opened: it gets it back at the close.
const openers = new WeakMap<HTMLDialogElement, HTMLElement>();

function show(dialog: HTMLDialogElement) {
  const active = document.activeElement;
  if (!dialog.open && active instanceof HTMLElement && active !== document.body && !dialog.contains(active)) {
    openers.set(dialog, active);
  }
  dialog.showModal();
  forget(dialog);
  shown.push(dialog);
}

/**
 * Closes the dialog and gives the focus back to what opened it, or, when
 * nothing did (a dialog that opened by itself) or that is gone or off now,
 * to the page's main heading: never to wherever the browser would put it,
 * where the next Enter could press some unrelated button.
 */
function hide(dialog: HTMLDialogElement) {
  const opener = openers.get(dialog);
  openers.delete(dialog);
  const active = document.activeElement;
  const hadFocus = active === null || active === document.body || dialog.contains(active);
  dialog.close();
  forget(dialog);
  if (!hadFocus) return;
  const usable = opener !== undefined && opener.isConnected && !opener.matches(':disabled') && !opener.closest('[inert]');
  const under = shown[shown.length - 1];
  if (usable && (under === undefined || under.contains(opener))) {
    opener.focus({ preventScroll: true });
  } else if (under !== undefined) {
    under.focus({ preventScroll: true });
  } else {
    document.querySelector<HTMLElement>('main h1')?.focus({ preventScroll: true });
  }
}

const TABBABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

/**
 * The controls inside `dialog` that Tab stops at, in document order: shown,
 * not disabled, not taken out of the order, and of a group of radio buttons
 * only the one Tab lands on (the checked one, else the first).
 */
function tabStops(dialog: HTMLDialogElement): HTMLElement[] {
  const stops: HTMLElement[] = [];
  for (const el of Array.from(dialog.querySelectorAll<HTMLElement>(TABBABLE))) {
    if (el.tabIndex < 0 || el.matches(':disabled') || el.closest('[inert]') || el.getClientRects().length === 0) continue;
    if (getComputedStyle(el).visibility === 'hidden') continue;
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name !== '') {
      const group = Array.from(dialog.querySelectorAll<HTMLInputElement>('input[type="radio"]')).filter(
        (r) => r.name === el.name && r.form === el.form && !r.disabled,
      );
      const lands = group.find((r) => r.checked) ?? group[0];
      if (lands !== el) continue;
    }
    stops.push(el);
  }
  return stops;
}

/**
 * Keeps Tab and Shift+Tab inside the dialog: from its last stop Tab goes to
 * its first and Shift+Tab from the first to the last. Chromium would move on
 * to the browser's own controls, leaving nothing of the page focused; and a
 * key pressed while the focus is outside the dialog brings it in.
 */
function wrapTab(dialog: HTMLDialogElement, event: KeyboardEvent) {
  const stops = tabStops(dialog);
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && active !== dialog && dialog.contains(active);
  let target: HTMLElement | undefined;
  if (!inside) {
    target = event.shiftKey ? stops[stops.length - 1] : stops[0];
  } else if (event.shiftKey) {
    const before = stops.filter((s) => s.compareDocumentPosition(active) & Node.DOCUMENT_POSITION_FOLLOWING);
    if (before.length === 0) target = stops[stops.length - 1];
  } else {
    const after = stops.filter((s) => s.compareDocumentPosition(active) & Node.DOCUMENT_POSITION_PRECEDING);
    if (after.length === 0) target = stops[0];
  }
  // A step between two stops is the browser's own.
  if (target === undefined && inside && stops.length > 0) return;
  // Wrapping, coming in from outside, or a dialog without a stop: the focus stays put.
  event.preventDefault();
  if (target !== undefined && target !== active) target.focus();
}

function forget(dialog: HTMLDialogElement) {
  const at = shown.indexOf(dialog);
  if (at >= 0) shown.splice(at, 1);
}

/**
 * Drives a <dialog> as a modal from React state. The dialog never closes
 * itself: Escape (and any other cancel request) calls `onEscape`, and the
 * owner decides. Chromium closes a dialog on a second Escape without a
 * cancelable event, so the key is stopped before the browser sees it, also
 * when focus fell out of the dialog onto the page (a pressed button turned
 * disabled); a dialog that was closed anyway while it should be open is
 * shown again.
 */
export function useModal(open: boolean, onEscape: () => void) {
  const ref = useRef<HTMLDialogElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const wanted = useRef(open);
  wanted.current = open;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) show(dialog);
    else if (!open && dialog.open) hide(dialog);
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Tab' && !event.altKey && !event.ctrlKey && !event.metaKey) {
        wrapTab(dialog, event);
        return;
      }
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      escape.current();
    };
    // Keys from inside a dialog stop at it; one that reaches the document
    // came from outside every dialog and belongs to the one on top.
    const onPageKey = (event: KeyboardEvent) => {
      if (!dialog.open || shown[shown.length - 1] !== dialog) return;
      if (event.key === 'Tab' && !dialog.contains(event.target as Node)) {
        wrapTab(dialog, event);
        return;
      }
      if (event.key !== 'Escape') return;
      event.preventDefault();
      escape.current();
    };
    const onCancel = (event: Event) => {
      event.preventDefault();
      escape.current();
    };
    const onClose = () => {
      forget(dialog);
      if (wanted.current && dialog.isConnected && !dialog.open) show(dialog);
    };
    dialog.addEventListener('keydown', onKey);
    document.addEventListener('keydown', onPageKey);
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('close', onClose);
    return () => {
      dialog.removeEventListener('keydown', onKey);
      document.removeEventListener('keydown', onPageKey);
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('close', onClose);
      if (dialog.open) hide(dialog);
      forget(dialog);
    };
  }, []);

  return ref;
}
