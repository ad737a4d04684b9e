#pragma once
// An in-memory Internet Settings store for tests: seed any value with any
// type and bytes, make any single operation fail, or "crash" (every
// operation from a given one on fails and changes nothing, as if the
// process had died there), and read the log of operations and
// announcements in the order they happened.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/internet_settings.hpp"

namespace vellmora::platform {

class FakeInternetSettings final : public InternetSettings {
 public:
  // Operations that can fail, counted from 1 in the order they happen:
  // open, query, set, delete. Closing a key and announcing cannot fail.
  std::optional<int> fail_operation;  // just this one fails
  std::optional<int> crash_operation;  // this one and all later ones fail
  bool fail_open = false;              // every open fails
  bool followed = true;                // what followed_by_other_programs() says

  // The values, in the order of their first write.
  std::vector<std::pair<std::string, RegistryValue>> values;
  // "open", "query <name>", "set <name>", "delete <name>", "close",
  // "announce <option>"; a failed operation is logged with " failed".
  std::vector<std::string> log;
  int operations = 0;  // failable operations attempted so far

  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override;
  void announce(std::uint32_t option) override;
  bool followed_by_other_programs() const override { return followed; }
  // A second fake store set and restored together with this one.
  FakeInternetSettings* second = nullptr;
  InternetSettings* companion() override { return second; }
  // Set on such a second store: its operations are counted, failed,
  // crashed and logged ("second: " before each entry) by this one, as one
  // process's operations on both stores.
  FakeInternetSettings* counts_with = nullptr;
  std::string shown_name = "系统代理设置";
  std::string_view display_name() const override { return shown_name; }

  // Direct access for seeding and checking, without log or failures.
  std::optional<RegistryValue> get(std::string_view name) const;
  void put(std::string_view name, RegistryValue value);
  void erase(std::string_view name);

  // Clears the log, the counter and every injected failure.
  void reset_script();

  // Used by the keys: counts one operation and tells whether it fails.
  bool next_fails(const std::string& what);

 private:
  bool crashed_ = false;
};

}  // namespace vellmora::platform
