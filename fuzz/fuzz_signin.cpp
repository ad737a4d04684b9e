// The service's readers behind HTTPS, through the public functions of
// origin resolution and browser sign-in: the entry manifest fetch and the
// health probe (resolve_entry), then the "start" and "poll" replies. A
// loopback HTTPS server with a certificate made at start-up answers every
// host; the input's parts ("\n--\n" apart) are the health reply, the
// sign-in reply and the reply to everything else (the manifest), and its
// first byte picks the sign-in reply's status.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/http.hpp"
#include "fuzz_support.hpp"
#include "service/browser_login.hpp"
#include "service/entries.hpp"

using namespace vellmora;

namespace {

struct Service {
  std::filesystem::path dir;
  std::unique_ptr<fuzzing::LoopbackServer> server;
  SystemClock clock;

  Service() {
    char name[] = "/tmp/vellmora-fuzz-signin-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    dir = name;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=vellmora.test"
        " -addext subjectAltName=DNS:vellmora.test,DNS:dl.vellmora.test,DNS:app.vellmora.test"
        " -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "fuzz_signin: openssl could not make a certificate\n");
      std::abort();
    }
    server = std::make_unique<fuzzing::LoopbackServer>((dir / "cert.pem").string(),
                                                       (dir / "key.pem").string());
  }

  service::EntryEnvironment environment() {
    service::EntryEnvironment env;
    const std::string cert = (dir / "cert.pem").string();
    const std::uint16_t port = server->port();
    env.client_factory = [cert, port] {
      http::ClientOptions options;
      options.connect_to = {"::127.0.0.1:" + std::to_string(port)};
      options.ca_file = cert;
      options.total_timeout = std::chrono::milliseconds(5000);
      return http::make_client(options);
    };
    env.endpoints = {"dl.vellmora.test", "vellmora.test", "app.vellmora.test"};
    env.public_key = [] { return std::string(); };
    env.clock = &clock;
    return env;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Lives for the process, as its server's thread does.
  static Service& service = *new Service;
  const std::string_view input = fuzzing::as_text(data, size);
  const auto [health, rest] = fuzzing::split_two(input.substr(1));
  const auto [signin, other] = fuzzing::split_two(rest);
  service.server->set_route("/client/health", 200, health);
  service.server->set_route("/auth/", fuzzing::pick_status(data[0]), signin);
  service.server->set_reply(200, other);

  service::EntryEnvironment env = service.environment();
  auto client = env.client_factory();
  if (!client) std::abort();
  service::PendingLogin attempt{
      .entry_cache = {.path = service.dir / "entry-cache.json"},
      .api_origin = "https://dl.vellmora.test",
      .device_id = "3b241101-e2bb-4255-8caf-4136c566a962",
      .request_id = {},
      .secret = std::string(64, 'a'),
      .deadline = {},
      .http_client = *client,
      .registration = (data[0] & 1) != 0,
      .env = std::move(env),
  };

  if (auto started = service::start_browser_login(attempt); !started) {
    attempt.request_id = "0123456789ABCDEFGHJKMNPQRS";
    attempt.deadline = service.clock.steady_now() + std::chrono::seconds(300);
  } else if (!service::valid_browser_request_id(attempt.request_id)) {
    fuzzing::fail("a start reply gave a request id that is not one", input);
  }
  const service::PollOutcome poll = service::poll_browser_login(attempt);
  if (poll.kind == service::PollOutcome::Kind::tokens && !poll.tokens.is_object())
    fuzzing::fail("tokens that are not an object", input);
  return 0;
}
