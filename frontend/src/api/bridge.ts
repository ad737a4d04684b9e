import { BUILT_IN_SNAPSHOT, defaultRoutingStatus, emptyNodesSnapshot } from './types';
import { PREVIEW_LINKS } from './links';
import type { CommandName } from './commands';
import { FALLBACK_ERROR, PREVIEW_MESSAGE } from '../texts/frame';

/**
 * The desktop shell injects, before any page script runs, a marker
 * (`window.__VELLMORA_SHELL__ === true`) and the internal bridge
 * `window.__VELLMORA_INTERNALS__.invoke(name, args)`, which answers with the
 * command's JSON reply or rejects with `{code, message}` or a plain string.
 */
export interface ShellInternals {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __VELLMORA_SHELL__?: boolean;
    __VELLMORA_INTERNALS__?: ShellInternals;
  }
}

export type CommandArgs = Record<string, unknown>;

function shellInternals(): ShellInternals | null {
  // Looked up on every call, never cached: tests install and remove the bridge.
  if (typeof window === 'undefined') return null;
  const internals = window.__VELLMORA_INTERNALS__;
  if (window.__VELLMORA_SHELL__ !== true || !internals || typeof internals.invoke !== 'function') {
    return null;
  }
  return internals;
}

/** True while the page runs inside the desktop shell (not a preview). */
export function inShell(): boolean {
  return shellInternals() !== null;
}

function previewCommand(name: CommandName, args: CommandArgs): Promise<unknown> {
  switch (name) {
    case 'snapshot':
      return Promise.resolve({ ...BUILT_IN_SNAPSHOT });
    case 'routing_snapshot':
      return Promise.resolve(defaultRoutingStatus());
    case 'nodes_snapshot':
      return Promise.resolve(emptyNodesSnapshot());
    case 'open_link': {
      const target = typeof args.target === 'string' ? args.target : '';
      const url = Object.prototype.hasOwnProperty.call(PREVIEW_LINKS, target) ? PREVIEW_LINKS[target] : undefined;
      if (url) window.open(url, '_blank', 'noopener,noreferrer');
      return Promise.resolve(null);
    }
    default:
      return Promise.reject({ message: PREVIEW_MESSAGE });
  }
}

/** Every native call of the page goes through here. */
export function callCommand<T = unknown>(name: CommandName, args: CommandArgs = {}): Promise<T> {
  const internals = shellInternals();
  if (!internals) return previewCommand(name, args) as Promise<T>;
  try {
    return Promise.resolve(internals.invoke(name, args)) as Promise<T>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

/** The text shown for any failure: its message when it carries one. */
export function errorText(failure: unknown): string {
  if (failure !== null && typeof failure === 'object' && 'message' in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return FALLBACK_ERROR;
}
