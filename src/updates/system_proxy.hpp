#pragma once
// The proxy an update request takes. The update check and the package
// download are ordinary client requests of the user's system: they use the
// system's proxy settings (the Internet Settings, which point at the local
// proxy core while connected) and otherwise the usual proxy environment
// variables, so a user who reaches the network only through a proxy can
// still update. Nothing here sets or disables a proxy of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/internet_settings.hpp"

namespace vellmora::updates {

// Reads one environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct ProxySources {
  // Consulted first; null when there is none to consult.
  platform::InternetSettings* internet_settings = nullptr;
  // Consulted when the Internet Settings enable no proxy; null: none.
  EnvironmentLookup environment;
};

// The program's own sources: the system's Internet Settings and the
// process environment.
ProxySources system_proxy_sources();

// The proxy for one request address, in libcurl's form ("http://h:p",
// "socks4://h:p", or the environment's value as given); none for a direct
// request.
//  - Internet Settings with ProxyEnable a non-zero DWORD and a ProxyServer:
//    "host:port" serves every scheme; in the per-scheme form
//    ("http=h:p;https=h:p;socks=h:p") the https entry, else a SOCKS entry.
//    ProxyOverride ("a.example;*.b.example;<local>") lists hosts reached
//    directly (wildcards "*", <local> = a host name without a dot).
//  - Otherwise https_proxy / HTTPS_PROXY, then all_proxy / ALL_PROXY, unless
//    no_proxy / NO_PROXY ("*", or host names that match themselves and
//    their subdomains) names the host.
std::optional<std::string> proxy_for_url(std::string_view url, const ProxySources& sources);

}  // namespace vellmora::updates
