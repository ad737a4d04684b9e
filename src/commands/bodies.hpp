#pragma once
// The command bodies behind the dispatcher, one function per command, and
// the table that names them. Each body runs the whole frame of its command:
// it finds its managed states, decodes its arguments, takes its locks and
// answers the call exactly once.

#include <span>

#include "commands/dispatcher.hpp"

namespace vellmora::commands {

// Every body this build has, by command name.
std::span<const CommandBodyEntry> body_table();

// Session and subscription.
void snapshot_command(AppHandle& app, IpcCall& call);
void restore_session_command(AppHandle& app, IpcCall& call);
void refresh_command(AppHandle& app, IpcCall& call);
void refresh_subscription_command(AppHandle& app, IpcCall& call);
void set_subscription_interval_command(AppHandle& app, IpcCall& call);
void logout_command(AppHandle& app, IpcCall& call);

// Browser sign-in.
void begin_browser_login_command(AppHandle& app, IpcCall& call);
void cancel_browser_login_command(AppHandle& app, IpcCall& call);
void reopen_browser_login_command(AppHandle& app, IpcCall& call);

// Connection.
void connect_command(AppHandle& app, IpcCall& call);
void select_and_connect_command(AppHandle& app, IpcCall& call);
void disconnect_command(AppHandle& app, IpcCall& call);
void check_connection_command(AppHandle& app, IpcCall& call);

// Nodes and routing.
void nodes_snapshot_command(AppHandle& app, IpcCall& call);
void test_nodes_command(AppHandle& app, IpcCall& call);
void select_route_command(AppHandle& app, IpcCall& call);
void save_routing_command(AppHandle& app, IpcCall& call);
void routing_snapshot_command(AppHandle& app, IpcCall& call);

// Store, invite, service pages, notices.
void store_request_command(AppHandle& app, IpcCall& call);
void invite_request_command(AppHandle& app, IpcCall& call);
void open_link_command(AppHandle& app, IpcCall& call);
void fetch_notices_command(AppHandle& app, IpcCall& call);
void open_notice_link_command(AppHandle& app, IpcCall& call);

// Desktop settings.
void set_autostart_command(AppHandle& app, IpcCall& call);
void desktop_settings_command(AppHandle& app, IpcCall& call);

// Self-update.
void check_updates_command(AppHandle& app, IpcCall& call);
void install_update_command(AppHandle& app, IpcCall& call);
void show_update_command(AppHandle& app, IpcCall& call);
void dismiss_update_command(AppHandle& app, IpcCall& call);
void update_snapshot_command(AppHandle& app, IpcCall& call);

}  // namespace vellmora::commands
