import { getConfig } from '@testing-library/react';

/**
 * Waits until `query` finds something, checking again at every change of the
 * document, with no time limit of its own (the test's limit stands): a busy
 * machine may take long to render, and `findBy…` gave up after a second.
 */
export function appears<T>(query: () => T | null | undefined): Promise<T> {
  return getConfig().asyncWrapper(
    () =>
      new Promise<T>((resolve) => {
        const observer = new MutationObserver(() => check());
        const check = (): boolean => {
          const found = query();
          if (found === null || found === undefined) return false;
          observer.disconnect();
          resolve(found);
          return true;
        };
        if (!check()) observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      }),
  ) as Promise<T>;
}
