/*
 * Keeps secrets in a map inside a shared State and answers read, write and remove either with the
 * next outcome queued for that operation or, when its queue is empty, from the locked flag and the
 * map. Entries share ownership of the State with the store that opened them, so they outlive it
 * and see later changes made through it. Opening an entry and each operation on one hold the
 * State's mutex and add one log line.
 */
#include "platform/credentials_fake.hpp"

namespace vellmora::platform {
namespace {

class FakeEntry final : public CredentialEntry {
 public:
  FakeEntry(std::shared_ptr<FakeCredentialStore::State> state, std::string service,
            std::string user)
      : state_(std::move(state)), key_(std::move(service), std::move(user)) {}

  CredentialRead read(bool) override {
    std::lock_guard lock(state_->mutex);
    // A queued outcome wins over everything, even over locked.
    auto outcome = forced(state_->next_read);
    if (!outcome) {
      auto it = state_->secrets.find(key_);
      outcome = state_->locked                 ? CredentialOutcome::failure
                : it == state_->secrets.end() ? CredentialOutcome::no_entry
                                               : CredentialOutcome::ok;
    }
    note("read", *outcome);
    CredentialRead result{*outcome, {}};
    // A forced ok can meet a key that was never stored, so the map is searched again and the
    // secret stays empty in that case.
    if (*outcome == CredentialOutcome::ok) {
      auto it = state_->secrets.find(key_);
      if (it != state_->secrets.end()) result.secret = it->second;
    }
    return result;
  }

  CredentialOutcome write(std::string_view secret) override {
    std::lock_guard lock(state_->mutex);
    auto outcome = forced(state_->next_write);
    if (!outcome) outcome = state_->locked ? CredentialOutcome::failure : CredentialOutcome::ok;
    if (*outcome == CredentialOutcome::ok) state_->secrets[key_] = std::string(secret);
    note("write", *outcome);
    return *outcome;
  }

  CredentialOutcome remove() override {
    std::lock_guard lock(state_->mutex);
    auto outcome = forced(state_->next_remove);
    if (!outcome) {
      // The locked test comes first: a locked store fails even for a key that does not exist.
      outcome = state_->locked                     ? CredentialOutcome::failure
                : state_->secrets.contains(key_) ? CredentialOutcome::ok
                                                   : CredentialOutcome::no_entry;
    }
    // A forced ok erases too, while a forced failure leaves the secret in place.
    if (*outcome == CredentialOutcome::ok) state_->secrets.erase(key_);
    note("remove", *outcome);
    return *outcome;
  }

 private:
  // The caller must hold the mutex. With failure and ok queued, the first call fails, the second
  // succeeds and the third follows the state.
  static std::optional<CredentialOutcome> forced(std::deque<CredentialOutcome>& queue) {
    if (queue.empty()) return std::nullopt;
    auto outcome = queue.front();
    queue.pop_front();
    return outcome;
  }
  void note(const char* op, CredentialOutcome outcome) {
    std::string line = op;
    if (outcome == CredentialOutcome::failure) line += " failed";
    if (outcome == CredentialOutcome::no_entry) line += " no-entry";
    state_->log.push_back(std::move(line));
  }

  std::shared_ptr<FakeCredentialStore::State> state_;
  std::pair<std::string, std::string> key_;
};

}  // namespace

std::expected<std::unique_ptr<CredentialEntry>, std::string> FakeCredentialStore::open_entry(
    std::string_view service, std::string_view user) {
  std::lock_guard lock(state_->mutex);
  if (state_->refuse_open) {
    state_->log.push_back("open failed");
    return std::unexpected(std::string("credential store refused the entry"));
  }
  state_->log.push_back("open");
  return std::make_unique<FakeEntry>(state_, std::string(service), std::string(user));
}

std::optional<std::string> FakeCredentialStore::secret(std::string_view service,
                                                       std::string_view user) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->secrets.find({std::string(service), std::string(user)});
  if (it == state_->secrets.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::set_secret(std::string_view service, std::string_view user,
                                     std::string secret) {
  std::lock_guard lock(state_->mutex);
  // Bypasses locked and the queues and leaves no log line.
  state_->secrets[{std::string(service), std::string(user)}] = std::move(secret);
}

}  // namespace vellmora::platform
