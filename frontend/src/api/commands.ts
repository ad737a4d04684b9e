/**
 * Every native command the page calls. `callCommand` and `runAction` take
 * only these names, so a call to a command the page does not list fails the
 * type check; the native tests read this list and find each name in the
 * dispatcher's table, so a name the desktop side lacks fails there.
 */
export const COMMAND_NAMES = [
  'snapshot',
  'restore_session',
  'refresh',
  'refresh_subscription',
  'set_subscription_interval',
  'logout',
  'begin_browser_login',
  'cancel_browser_login',
  'reopen_browser_login',
  'connect',
  'select_and_connect',
  'disconnect',
  'check_connection',
  'nodes_snapshot',
  'test_nodes',
  'save_routing',
  'routing_snapshot',
  'store_request',
  'invite_request',
  'open_link',
  'set_autostart',
  'desktop_settings',
  'fetch_notices',
  'open_notice_link',
  'check_updates',
  'install_update',
  'show_update',
  'dismiss_update',
  'update_snapshot',
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];
