import { vi } from 'vitest';
import type { Frame, NodesController, RoutingController } from '../app/frame';
import { defaultRoutingStatus, emptyNodesSnapshot } from '../api/types';
import { signedInSnapshot } from './fixtures';

/** A frame for rendering one page in isolation; every callback is a spy. */
export function makeFrame(overrides: Partial<Frame> = {}, nodes: Partial<NodesController> = {}, routing: Partial<RoutingController> = {}): Frame {
  return {
    view: signedInSnapshot(),
    page: 'home',
    action: '',
    error: '',
    setError: vi.fn(),
    runAction: vi.fn(async () => {}),
    pickNode: vi.fn(async () => {}),
    openPage: vi.fn(),
    openLink: vi.fn(async () => {}),
    preview: false,
    copied: false,
    setCopied: vi.fn(),
    nodes: {
      view: emptyNodesSnapshot(),
      ready: true,
      pending: null,
      error: '',
      subscriptionPending: '',
      subscriptionError: '',
      subscriptionMessage: '',
      select: vi.fn(async () => undefined),
      test: vi.fn(async () => {}),
      refresh: vi.fn(async () => {}),
      refreshSubscription: vi.fn(async () => {}),
      setSubscriptionInterval: vi.fn(async () => {}),
      ...nodes,
    },
    routing: {
      view: defaultRoutingStatus(),
      loading: false,
      busy: false,
      error: '',
      save: vi.fn(async () => true),
      isSaving: () => false,
      ...routing,
    },
    ...overrides,
  };
}
