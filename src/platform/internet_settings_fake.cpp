/*
 * Keeps registry-style values in a vector and passes each key operation through next_fails before
 * touching them, so an injected failure leaves the values unchanged. open() hands out a key that
 * refers back to the store, so the store must outlive it. A store with counts_with set leaves
 * counting, crash state and logging to that other store.
 */
#include "platform/internet_settings_fake.hpp"

namespace vellmora::platform {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::unexpected<SettingsFailure> injected() { return std::unexpected(SettingsFailure{"injected"}); }

class FakeKey final : public SettingsKey {
 public:
  explicit FakeKey(FakeInternetSettings& store) : store_(store) {}
  ~FakeKey() override {
    // Closing is logged but not counted, so it does not shift the operation numbers.
    if (store_.counts_with)
      store_.counts_with->log.push_back("second: close");
    else
      store_.log.push_back("close");
  }

  std::expected<std::optional<RegistryValue>, SettingsFailure> query(std::string_view name) override {
    if (store_.next_fails("query " + std::string(name))) return injected();
    return store_.get(name);
  }

  std::expected<void, SettingsFailure> set(std::string_view name, const RegistryValue& value) override {
    if (store_.next_fails("set " + std::string(name))) return injected();
    store_.put(name, value);
    return {};
  }

  std::expected<DeleteOutcome, SettingsFailure> remove(std::string_view name) override {
    if (store_.next_fails("delete " + std::string(name))) return injected();
    // An absent name has still been counted and logged as a delete.
    if (!store_.get(name)) return DeleteOutcome::not_found;
    store_.erase(name);
    return DeleteOutcome::deleted;
  }

 private:
  FakeInternetSettings& store_;
};

}  // namespace

bool FakeInternetSettings::next_fails(const std::string& what) {
  if (counts_with) return counts_with->next_fails("second: " + what);
  ++operations;
  bool fails = crashed_ || (fail_operation && *fail_operation == operations);
  // With fail_operation 2, operation 2 fails and 3 works again; with crash_operation 2, both fail,
  // since crashed_ stays set until reset_script.
  if (crash_operation && operations >= *crash_operation) {
    crashed_ = true;
    fails = true;
  }
  log.push_back(fails ? what + " failed" : what);
  return fails;
}

std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> FakeInternetSettings::open() {
  // next_fails stands first so that an open refused by fail_open is still counted and logged.
  if (next_fails("open") || fail_open) {
    auto& logged = counts_with ? counts_with->log : log;
    // The entry next_fails just logged lacks the suffix when only fail_open refused the open; the
    // check prevents adding it twice.
    if (fail_open && !logged.back().ends_with(" failed")) logged.back() += " failed";
    return injected();
  }
  return std::unique_ptr<SettingsKey>(std::make_unique<FakeKey>(*this));
}

void FakeInternetSettings::announce(std::uint32_t option) {
  // A process that died announces nothing either.
  if (counts_with) {
    if (!counts_with->crashed_) counts_with->log.push_back("second: announce " + std::to_string(option));
    return;
  }
  if (!crashed_) log.push_back("announce " + std::to_string(option));
}

std::optional<RegistryValue> FakeInternetSettings::get(std::string_view name) const {
  for (const auto& [stored, value] : values)
    if (same_name(stored, name)) return value;
  return std::nullopt;
}

void FakeInternetSettings::put(std::string_view name, RegistryValue value) {
  for (auto& [stored, current] : values) {
    if (same_name(stored, name)) {
      // Overwriting in place keeps the first spelling and position of the name.
      current = std::move(value);
      return;
    }
  }
  values.emplace_back(std::string(name), std::move(value));
}

void FakeInternetSettings::erase(std::string_view name) {
  std::erase_if(values, [&](const auto& entry) { return same_name(entry.first, name); });
}

// The stored values and the link to a second store survive this.
void FakeInternetSettings::reset_script() {
  fail_operation.reset();
  crash_operation.reset();
  fail_open = false;
  crashed_ = false;
  log.clear();
  operations = 0;
}

}  // namespace vellmora::platform
