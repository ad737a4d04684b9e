#pragma once
// Free loopback TCP ports for the proxy core's listeners.

#include <cstdint>
#include <expected>

namespace vellmora::platform {

// Binds a listener to 127.0.0.1 port 0, reads the port the system gave it
// and closes the listener again. The port is free only at that moment;
// nothing reserves it. The error is errno of the failed step.
std::expected<std::uint16_t, int> free_loopback_port();

}  // namespace vellmora::platform
