// Fuzz target for the view over the desktop's GSettings proxy keys: the
// texts a connect, a restore or a user's own settings hand it as
// ProxyServer ("H:P" or "http=H:P;https=H:P;socks=H:P", read by
// parse_server and parse_endpoint) and ProxyOverride. Property: no crash,
// and a text the view takes is presented again as a text that, written
// back, gives the same keys, wherever the view says it presents exactly.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "fuzz_support.hpp"
#include "platform/internet_settings_gsettings.hpp"

namespace {

using namespace vellmora;
using platform::DesktopProxy;

platform::RegistryValue sz(std::string_view text) {
  platform::RegistryValue value{platform::kRegSz, utf8_to_utf16le(utf8_lossy(text)).value_or(std::vector<std::uint8_t>{})};
  value.bytes.push_back(0);
  value.bytes.push_back(0);
  return value;
}

void round_trip(const DesktopProxy& start, std::string_view name, std::string_view text) {
  auto after = platform::desktop_proxy_after(start, name, sz(text));
  if (!after) return;
  if (!platform::desktop_proxy_presents_exactly(*after, name)) return;
  const auto presented = platform::desktop_proxy_value(*after, name);
  auto again = platform::desktop_proxy_after(*after, name, presented);
  if (!again) fuzzing::fail(std::string(name) + ": what the view presents it refuses to take back", text);
  if (!(*again == *after)) fuzzing::fail(std::string(name) + ": written back, what it presents changes the keys", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  // From the desktop as it comes, and from one with every key set.
  DesktopProxy unset;
  unset.mode_set = false;
  unset.http.host_set = unset.http.port_set = false;
  unset.https = unset.socks = unset.http;
  unset.ignore_hosts_set = false;
  DesktopProxy own;
  own.http = {"proxy.corp", 3128};
  own.socks = {"::1", 1080};
  own.ignore_hosts = {"*.corp", "localhost"};
  for (const DesktopProxy& start : {unset, own}) {
    round_trip(start, "ProxyServer", input);
    round_trip(start, "ProxyOverride", input);
  }
  return 0;
}
