#pragma once
// A scripted credential store for tests: one stored secret per (service,
// user), outcomes forced per operation, and a log of the calls made.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials.hpp"

namespace vellmora::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> secrets;
    // Every operation fails (a locked or absent store) while set.
    bool locked = false;
    // open_entry refuses while set.
    bool refuse_open = false;
    // Outcomes forced on the next calls of each kind, used in turn; an
    // empty queue means the store behaves normally.
    std::deque<CredentialOutcome> next_read, next_write, next_remove;
    // "open", "read", "write", "remove", each with " failed" / " no-entry"
    // when it did not succeed.
    std::vector<std::string> log;
  };

  FakeCredentialStore() : state_(std::make_shared<State>()) {}

  std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(
      std::string_view service, std::string_view user) override;

  State& state() { return *state_; }
  // The stored secret, if any.
  std::optional<std::string> secret(std::string_view service, std::string_view user);
  void set_secret(std::string_view service, std::string_view user, std::string secret);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellmora::platform
