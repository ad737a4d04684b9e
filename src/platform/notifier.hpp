#pragma once
// Desktop notifications (the notification server on the session bus).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellmora::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> notify(std::string_view title,
                                                  std::string_view body) = 0;
};

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LibnotifyNotifier() override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  std::string app_name_;
  bool initialised_ = false;
};

class FakeNotifier final : public Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> fail;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
};

}  // namespace vellmora::platform
