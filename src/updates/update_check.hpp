#pragma once
// The update check: the primary manifest, then the backup manifest, one
// after the other; at most one release is kept, the newest whose address
// passes the trust rule. Run automatically by the update task (every 60 s,
// admitted by the gate only when a check is due) and on request by the
// `check_updates` command.

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/task.hpp"
#include "updates/update_state.hpp"

namespace vellmora::updates {

inline constexpr std::string_view kCheckFailedText = "暂时无法检查更新，请检查网络后重试";
inline constexpr std::chrono::seconds kUpdateTaskPeriod{60};

// One manifest: `endpoint` + "?check=" + now, through the service's updater.
EndpointResult check_update_endpoint(UpdateService& service, std::string_view endpoint,
                                     std::uint64_t now);

// One check; the outcome lands in the service's status. Never throws: a
// failure after the gate admitted the check still ends in set_update_error.
void check_for_update(UpdateService& service, bool manual);

// The body of the `check_updates` command: a manual check, then the status.
UpdateStatus check_updates(UpdateService& service);

// The update task's loop: an automatic check on every tick of a 60-second
// interval (first tick at once, missed ticks skipped) until `stop`.
void update_check_loop(UpdateService& service, std::stop_token stop);

// Spawns the loop on a task of its own, stopped by service->stop.
Task start_update_loop(std::shared_ptr<UpdateService> service);

}  // namespace vellmora::updates
