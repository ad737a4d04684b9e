#pragma once
// The one error value of every command, service call and engine step: a
// machine-readable code and the Chinese sentence the user sees unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vellmora {

struct AppError {
  std::string code;
  std::string message;

  friend bool operator==(const AppError&, const AppError&) = default;
};

template <typename T>
using Result = std::expected<T, AppError>;

inline constexpr std::string_view kLocalErrorCode = "LOCAL_ERROR";

// Code "LOCAL_ERROR" with a copy of the given sentence.
AppError make_local_error(std::string_view message);
// The same, taking the text over (for steps that report a plain text).
AppError local_error_from_string(std::string message);

// What a failed HTTP exchange (no response) looked like, as filled in by the
// HTTP client: each cause of the failure, the first one outermost.
struct TransportFailure {
  enum class Kind {
    permission_denied,  // the operating system refused the socket
    timeout,            // connect or total time-out
    connect,            // name resolution, TCP connection or TLS handshake
    other,              // anything after the connection was established
  };
  // The chain of causes; the classification looks at all of them for a
  // permission denial before it looks at the first one for the rest.
  struct Cause {
    Kind kind = Kind::other;
    std::string detail;  // the library's own description, never shown
  };
  std::vector<Cause> causes;
};

// An error reply of the service (status outside 200..299) to an AppError.
AppError map_api_error_code(std::uint16_t status, const boost::json::value& reply);
// A transport failure to one of the four NETWORK_ codes.
AppError map_network_error(const TransportFailure& failure);
// True for the ten codes that mean the login is gone.
bool classify_auth_error(const AppError& error);

}  // namespace vellmora
