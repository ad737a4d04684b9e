#pragma once
// The desktop side's store for kill tests: counts every operation of the
// Internet Settings layer it wraps and kills the process with SIGKILL right
// after the chosen one, as a crash at that moment would.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/internet_settings.hpp"

namespace vellmora::testing {

// The desktop side's exit code when the core was to be killed after an
// operation its phase never reached.
inline constexpr int kBeyondLastOperation = 8;

[[noreturn]] inline void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// A store's companion is wrapped too, counting with its store: both are
// one process's operations. With an action, that runs at the chosen
// operation instead and the process goes on.
class Killing final : public vellmora::platform::InternetSettings {
 public:
  Killing(vellmora::platform::InternetSettings& inner, int kill_at, std::function<void()> action = nullptr)
      : inner_(inner), kill_at_(kill_at), action_(std::move(action)) {
    if (auto* second = inner.companion()) companion_ = std::make_unique<Killing>(*second, *this);
  }
  Killing(vellmora::platform::InternetSettings& inner, Killing& counter)
      : inner_(inner), kill_at_(0), counter_(&counter) {}
  void count() {
    if (counter_) return counter_->count();
    if (++ops_ != kill_at_) return;
    if (!action_) die();
    action_();
  }
  vellmora::platform::InternetSettings* companion() override { return companion_.get(); }
  std::string_view display_name() const override { return inner_.display_name(); }
  std::expected<std::unique_ptr<vellmora::platform::SettingsKey>, vellmora::platform::SettingsFailure> open() override {
    auto key = inner_.open();
    count();
    if (!key) return std::unexpected(key.error());
    return std::make_unique<Key>(std::move(*key), *this);
  }
  void announce(std::uint32_t option) override {
    inner_.announce(option);
    count();
  }
  bool followed_by_other_programs() const override { return inner_.followed_by_other_programs(); }
  std::span<const std::string_view> loopback_exceptions() const override {
    return inner_.loopback_exceptions();
  }

 private:
  class Key final : public vellmora::platform::SettingsKey {
   public:
    Key(std::unique_ptr<vellmora::platform::SettingsKey> inner, Killing& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::expected<std::optional<vellmora::platform::RegistryValue>, vellmora::platform::SettingsFailure> query(
        std::string_view name) override {
      auto r = inner_->query(name);
      owner_.count();
      return r;
    }
    std::expected<void, vellmora::platform::SettingsFailure> set(
        std::string_view name, const vellmora::platform::RegistryValue& value) override {
      auto r = inner_->set(name, value);
      owner_.count();
      return r;
    }
    std::expected<vellmora::platform::DeleteOutcome, vellmora::platform::SettingsFailure> remove(
        std::string_view name) override {
      auto r = inner_->remove(name);
      owner_.count();
      return r;
    }

   private:
    std::unique_ptr<vellmora::platform::SettingsKey> inner_;
    Killing& owner_;
  };

  vellmora::platform::InternetSettings& inner_;
  int kill_at_;
  std::function<void()> action_;
  int ops_ = 0;
  Killing* counter_ = nullptr;
  std::unique_ptr<Killing> companion_;
};

inline int point_number(const std::string& point, const std::string& prefix) {
  if (point.rfind(prefix, 0) != 0) return -1;
  return std::atoi(point.c_str() + prefix.size());
}

}  // namespace vellmora::testing
