#pragma once
// A service environment for tests against the service double: its client
// factory, test host names, its public key, a virtual clock, a scripted
// credential store and a fresh data folder.

#include <filesystem>
#include <memory>

#include "base/clock.hpp"
#include "doubles/service/service_double.hpp"
#include "platform/credentials_fake.hpp"
#include "service/account.hpp"

namespace vellmora::testing {

inline constexpr const char* kPrimaryHost = "dl.vellmora.test";
inline constexpr const char* kNavigationHost = "vellmora.test";
inline constexpr const char* kPanelHost = "app.vellmora.test";
inline constexpr const char* kPrimaryOrigin = "https://dl.vellmora.test";
inline constexpr const char* kPanelOrigin = "https://app.vellmora.test";

class ServiceWorld {
 public:
  explicit ServiceWorld(ServiceDouble& service_double) : double_(service_double) {
    char tmpl[] = "/tmp/vellmora-service-data-XXXXXX";
    data_dir_ = mkdtemp(tmpl);
    options_ = double_.client_options();
  }
  ~ServiceWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }

  // Changes the options of the clients the factory builds from now on.
  http::ClientOptions& client_options() { return options_; }

  service::ServiceEnvironment environment() {
    service::ServiceEnvironment env;
    env.entries.client_factory = [this] { return http::make_client(options_); };
    env.entries.endpoints = {kPrimaryHost, kNavigationHost, kPanelHost};
    const std::string key = double_.pubkey();
    env.entries.public_key = [key] { return key; };
    env.entries.clock = &clock;
    env.credentials = &store;
    return env;
  }

  service::AccountService account() {
    auto service = service::account_service_new(data_dir_, environment());
    if (!service) throw std::runtime_error(service.error());
    return std::move(*service);
  }

  std::uint64_t now() const { return unix_now(clock); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // A manifest envelope valid around the virtual clock's now.
  boost::json::object manifest(std::uint64_t sequence, boost::json::array origins,
                               std::int64_t issued_offset = -60,
                               std::int64_t expires_offset = 86400) {
    return double_.manifest(boost::json::object{
        {"sequence", sequence},
        {"issued_at", static_cast<std::int64_t>(now()) + issued_offset},
        {"expires_at", static_cast<std::int64_t>(now()) + expires_offset},
        {"origins", std::move(origins)}});
  }
  // Serves `envelope` as the manifest on the navigation host.
  void serve_manifest(boost::json::object envelope, const char* host = kNavigationHost) {
    double_.route(host, "GET", "/downloads/vellmora-entrypoints.json",
                  {boost::json::object{{"json", std::move(envelope)}}});
  }

  VirtualClock clock;
  platform::FakeCredentialStore store;

 private:
  ServiceDouble& double_;
  std::filesystem::path data_dir_;
  http::ClientOptions options_;
};

}  // namespace vellmora::testing
