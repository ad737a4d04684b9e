#pragma once
// A service environment for tests that must never reach a service: every
// request goes to port 1 on loopback, where nothing listens, and fails at once.

#include <string>

#include "base/clock.hpp"
#include "base/http.hpp"
#include "platform/credentials.hpp"
#include "service/account.hpp"

namespace vellmora::test_support {

inline service::ServiceEnvironment offline_service_environment(platform::CredentialStore& store,
                                                               Clock& clock) {
  service::ServiceEnvironment env;
  env.entries.client_factory = [] {
    http::ClientOptions options;
    options.connect_to = {"::127.0.0.1:1"};
    return http::make_client(options);
  };
  env.entries.endpoints = {"dl.vellmora.test", "vellmora.test", "app.vellmora.test"};
  env.entries.public_key = [] { return std::string(); };
  env.entries.clock = &clock;
  env.credentials = &store;
  return env;
}

}  // namespace vellmora::test_support
