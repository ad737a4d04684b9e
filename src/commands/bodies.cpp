/*
 * Binds each command name to the function that runs it, in one table fixed at compile time. The
 * functions themselves are defined elsewhere; this code only lists them and hands the list out as
 * a read-only view, so it holds no mutable state and needs no lock or set-up call.
 */
#include "commands/bodies.hpp"

#include <array>

namespace vellmora::commands {
namespace {

// The array takes its size from the rows, so a new command needs a declaration in the header and a
// row here, with no count to update. A body that is declared but has no row does not appear in the
// view. The compiler does not notice two rows with the same name, so keep the names distinct.
constexpr std::array kTable{
    CommandBodyEntry{"snapshot", snapshot_command},
    CommandBodyEntry{"restore_session", restore_session_command},
    CommandBodyEntry{"refresh", refresh_command},
    CommandBodyEntry{"refresh_subscription", refresh_subscription_command},
    CommandBodyEntry{"set_subscription_interval", set_subscription_interval_command},
    CommandBodyEntry{"logout", logout_command},
    CommandBodyEntry{"begin_browser_login", begin_browser_login_command},
    CommandBodyEntry{"cancel_browser_login", cancel_browser_login_command},
    CommandBodyEntry{"reopen_browser_login", reopen_browser_login_command},
    CommandBodyEntry{"connect", connect_command},
    CommandBodyEntry{"select_and_connect", select_and_connect_command},
    CommandBodyEntry{"disconnect", disconnect_command},
    CommandBodyEntry{"check_connection", check_connection_command},
    CommandBodyEntry{"nodes_snapshot", nodes_snapshot_command},
    CommandBodyEntry{"test_nodes", test_nodes_command},
    CommandBodyEntry{"select_route", select_route_command},
    CommandBodyEntry{"save_routing", save_routing_command},
    CommandBodyEntry{"routing_snapshot", routing_snapshot_command},
    CommandBodyEntry{"store_request", store_request_command},
    CommandBodyEntry{"invite_request", invite_request_command},
    CommandBodyEntry{"open_link", open_link_command},
    CommandBodyEntry{"set_autostart", set_autostart_command},
    CommandBodyEntry{"desktop_settings", desktop_settings_command},
    CommandBodyEntry{"fetch_notices", fetch_notices_command},
    CommandBodyEntry{"open_notice_link", open_notice_link_command},
    CommandBodyEntry{"check_updates", check_updates_command},
    CommandBodyEntry{"install_update", install_update_command},
    CommandBodyEntry{"show_update", show_update_command},
    CommandBodyEntry{"dismiss_update", dismiss_update_command},
    CommandBodyEntry{"update_snapshot", update_snapshot_command},
};

}  // namespace

// The span points into static storage, so it stays valid for the whole run and may be kept without
// copying.
std::span<const CommandBodyEntry> body_table() {
  return kTable;
}

}  // namespace vellmora::commands
