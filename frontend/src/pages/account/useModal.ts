import { useEffect, useRef } from 'react';

/**
 * Drives a <dialog> as a modal from React state. The dialog never closes
 * itself: Escape (and any other cancel request) calls `onEscape`, and the
 * owner decides. Chromium closes a dialog on a second Escape without a
 * cancelable event, so a dialog that was closed while it should be open is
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
    if (open && !dialog.open) dialog.showModal();
    else if (!open && dialog.open) dialog.close();
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      escape.current();
    };
    const onCancel = (event: Event) => {
      event.preventDefault();
      escape.current();
    };
    const onClose = () => {
      if (wanted.current && dialog.isConnected && !dialog.open) dialog.showModal();
    };
    dialog.addEventListener('keydown', onKey);
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('close', onClose);
    return () => {
      dialog.removeEventListener('keydown', onKey);
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('close', onClose);
      if (dialog.open) dialog.close();
    };
  }, []);

  return ref;
}
