#pragma once
// The program's HTTP client over libcurl. Every client uses no proxy unless it
// is given one, follows no redirect, never raises signals, and enforces its
// size limits while it reads, so a hostile or broken server can neither
// redirect a request nor make it hold an unbounded body.
//
// A failed exchange is told apart by where it failed: before the final header
// block ended it is a transport failure (`std::unexpected(TransportFailure)`);
// after it, the response comes back with `body_end` saying how the body ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace vellmora::http {

inline constexpr std::string_view kUserAgent = "Vellmora/0.1.14";
inline constexpr std::chrono::milliseconds kConnectTimeout{8000};
inline constexpr std::chrono::milliseconds kTotalTimeout{20000};
inline constexpr std::string_view kClientBuildFailed = "无法初始化网络组件";

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the client's user agent. libcurl's own defaults
  // ("Accept: */*", "Expect:", a form content type) are never sent.
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Overrides the client's total time-out; zero means no time limit at all.
  std::optional<std::chrono::milliseconds> timeout;
  // Bodies are refused above this many bytes: an announced length above it
  // stops the transfer before any byte of the body is read, and unannounced
  // bodies are counted while they arrive.
  std::uint64_t body_limit = 4'194'304;
  // False: an announced length is not trusted either way; the body is read
  // and counted, so a reply that breaks off early reads as cut, not as too
  // large.
  bool refuse_announced_over_limit = true;
  // When set and true, the transfer is abandoned at its next progress step.
  const std::atomic<bool>* cancel = nullptr;
};

enum class BodyEnd {
  complete,              // the whole body arrived
  read_failed,           // the transfer broke off after the header block
  over_limit,            // more than `body_limit` bytes arrived unannounced
  announced_over_limit,  // Content-Length above `body_limit`; nothing read
};

struct Response {
  std::uint16_t status = 0;
  // The final header block, names as the server wrote them.
  std::vector<Header> headers;
  // The bytes received, also when the body broke off (never above the limit).
  std::string body;
  BodyEnd body_end = BodyEnd::complete;
  // The announced Content-Length, when the server sent a valid one.
  std::optional<std::uint64_t> content_length;
  // Why the body broke off, when `body_end` is `read_failed`.
  std::optional<TransportFailure> read_error;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  bool complete() const { return body_end == BodyEnd::complete; }
};

using Outcome = std::expected<Response, TransportFailure>;

struct ClientOptions {
  std::string user_agent{kUserAgent};
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds total_timeout = kTotalTimeout;
  // nullopt: no proxy of any kind, proxy environment variables included.
  // A value ("http://127.0.0.1:7890") sends every request through that proxy
  // and ignores NO_PROXY.
  std::optional<std::string> proxy;
  // Extra settings for test clients only; the program's own factory never sets
  // them. Entries in libcurl's CONNECT_TO form ("host:443:127.0.0.1:PORT").
  std::vector<std::string> connect_to;
  // A CA bundle to trust instead of the system's.
  std::optional<std::string> ca_file;
};

// A shareable handle: copies use the same connection pool, and every copy may
// be used from any thread (each request takes its own easy handle).
struct ClientState;

class Client {
 public:
  explicit Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

  Outcome send(const Request& request) const;
  const ClientOptions& options() const;

 private:
  std::shared_ptr<ClientState> state_;
};

using ClientFactory = std::function<std::expected<Client, std::string>()>;

// Any client with these options; "无法初始化网络组件" when libcurl fails.
std::expected<Client, std::string> make_client(ClientOptions options);
// The program's client: user agent, 8 s connect, 20 s total, no proxy, no
// redirects. Builds a new client (with its own connection pool) on every call.
std::expected<Client, std::string> build_http_client();

// True when the value may go into a header line: no CR, LF, NUL or other
// control character (horizontal tab allowed).
bool header_value_ok(std::string_view value);

}  // namespace vellmora::http
