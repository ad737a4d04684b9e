#include "commands/line_check.hpp"

#include "base/http.hpp"
#include "context/build_settings.hpp"

namespace vellmora::commands {

std::optional<std::string> check_proxy_line(std::uint16_t port, const LineCheckOptions& options) {
  // Nothing can listen on port 0, so no proxy address can be formed from it.
  if (port == 0) return std::string(kLineProxyInvalid);

  http::ClientOptions client_options;
  // The one proxy, for every scheme; never the system's or the
  // environment's (which point at the core while connected anyway).
  client_options.proxy = "http://127.0.0.1:" + std::to_string(port);
  client_options.connect_timeout = options.timeout;
  client_options.total_timeout = options.timeout;
  client_options.ca_file = options.ca_file;
  // No user agent or other header of the program's own: the check host is a
  // third party's.
  client_options.user_agent.clear();
  auto client = http::make_client(std::move(client_options));
  if (!client) return std::string(kLineClientFailed);

  http::Request request;
  request.method = "GET";
  request.url =
      options.url.empty() ? std::string(build_settings::connectivity_check_url) : options.url;
  // The body is never wanted: any byte of it ends the transfer, once the
  // status is known.
  request.body_limit = 0;
  auto outcome = client->send(request);
  if (!outcome) return std::string(kLineNoReply);
  if (outcome->status != 204) return std::string(kLineWrongStatus);
  return std::nullopt;
}

}  // namespace vellmora::commands
