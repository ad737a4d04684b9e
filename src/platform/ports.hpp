#pragma once
// Free loopback TCP ports for the proxy core's listeners.

#include <cstdint>
#include <expected>

namespace vellmora::platform {

// Binds a listener to 127.0.0.1 port 0, reads the port the system gave it
// and closes the listener again. The port is free only at that moment;
// nothing reserves it. The error is errno of the failed step.
std::expected<std::uint16_t, int> free_loopback_port();

// Who would accept a TCP connection to 127.0.0.1:port: nobody, the process
// `pid` (one of its listening sockets), or only some other process. A
// listener on 0.0.0.0 or [::] counts, as it takes such connections too. The
// error is errno (or the system's error code) of the failed look.
enum class LoopbackListener { none, process, other };
std::expected<LoopbackListener, int> loopback_listener(std::uint16_t port, int pid);

}  // namespace vellmora::platform
