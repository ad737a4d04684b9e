#pragma once
// The line check: one GET of the public connectivity-check address through
// the core's mixed port, with a client built for this check alone, so that
// it measures the route the core gives now and never reuses a connection
// opened through an earlier node.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmora::commands {

inline constexpr std::string_view kLineProxyInvalid = "检测代理地址无效";
inline constexpr std::string_view kLineClientFailed = "无法初始化连接检测";
inline constexpr std::string_view kLineNoReply = "线路暂时无法访问检测站点，可切换线路或重试";
inline constexpr std::string_view kLineWrongStatus = "线路连通检测未通过，可切换线路或重试";
inline constexpr std::chrono::milliseconds kLineCheckTimeout{12000};

struct LineCheckOptions {
  // The build's connectivity-check address when empty.
  std::string url;
  // A CA bundle to trust instead of the system's (tests).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds timeout = kLineCheckTimeout;
};

// None when the address answered 204 through 127.0.0.1:port; otherwise the
// failure text for `connection_error`. Takes no lock.
std::optional<std::string> check_proxy_line(std::uint16_t port,
                                            const LineCheckOptions& options = {});

}  // namespace vellmora::commands
