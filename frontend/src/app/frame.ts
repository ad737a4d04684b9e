// What the frame hands to every page. Pages read state from here and run
// account and connection commands only through `runAction`.
import type { CommandName } from '../api/commands';
import type { AppSnapshot, GroupChoice, NodesSnapshot, RoutingSettings, RoutingStatus } from '../api/types';
import type { DelayStore } from './delayStore';

export type PageId = 'home' | 'plans' | 'invite' | 'help' | 'account';

export type SubscriptionWork = '' | 'refresh' | 'interval';

/**
 * The node list's snapshot but for its delays. A reply that changed only
 * delays does not replace it, so its revision is that of the last reply that
 * changed any of these fields.
 */
export type NodesView = Omit<NodesSnapshot, 'delays'>;

export interface NodesController {
  view: NodesView;
  /** The delays of the last applied snapshot, read per node. */
  delays: DelayStore;
  ready: boolean;
  pending: { group: string; name: string } | null;
  error: string;
  subscriptionPending: SubscriptionWork;
  subscriptionError: string;
  subscriptionMessage: string;
  select(group: string, name: string): Promise<AppSnapshot | undefined>;
  test(): Promise<void>;
  refresh(): Promise<void>;
  refreshSubscription(): Promise<void>;
  setSubscriptionInterval(seconds: number): Promise<void>;
}

export interface RoutingController {
  view: RoutingStatus;
  loading: boolean;
  busy: boolean;
  error: string;
  save(settings: RoutingSettings, ruleGroup?: string): Promise<boolean>;
  /** True from the moment a save starts until it ends (no render needed). */
  isSaving(): boolean;
}

export interface Frame {
  view: AppSnapshot;
  page: PageId;
  /** Name of the running action, '' when none. */
  action: string;
  /** The inline error line's text, '' when none. */
  error: string;
  setError(text: string): void;
  runAction(name: CommandName, args?: Record<string, unknown>): Promise<void>;
  /** The node pick of the home page (joins App's single-action slot). */
  pickNode(group: string, name: string): Promise<void>;
  openPage(page: PageId): void;
  /** `open_link` with {target}; a failure goes to the inline error line. */
  openLink(target: string): Promise<void>;
  /** True outside the desktop shell (an ordinary browser). */
  preview: boolean;
  nodes: NodesController;
  routing: RoutingController;
  /** The diagnostics button's copied mark (help page). */
  copied: boolean;
  setCopied(copied: boolean): void;
}

export type { GroupChoice };
