#pragma once
// The subscription refresh as the commands run it: the service client's
// refresh wired to this engine (liveness, configuration check, start or
// re-apply, connection stop) and to the shell's notifier.

#include "base/app_error.hpp"
#include "service/subscription.hpp"

namespace vellmora::app {
struct AppCore;
}

namespace vellmora::commands {

service::SubscriptionOps<app::AppCore> subscription_ops(app::AppCore& core);

// `manual` is the node view's explicit refresh (a forced download, strict
// answers); every other caller leaves it clear. AppCore is locked by the
// caller.
Result<void> sync_subscription(app::AppCore& core, bool manual);

}  // namespace vellmora::commands
