#include "platform/notifier.hpp"

#include <libnotify/notify.h>

#include <memory>

namespace vellmora::platform {

LibnotifyNotifier::~LibnotifyNotifier() {
  if (initialised_) notify_uninit();
}

std::expected<void, std::string> LibnotifyNotifier::notify(std::string_view title,
                                                           std::string_view body) {
  // Initialised on first use: a session without a notification server should
  // not cost anything at start-up.
  if (!initialised_) {
    if (!notify_init(app_name_.c_str()))
      return std::unexpected(std::string("notifications are unavailable"));
    initialised_ = true;
  }
  std::string title_text(title), body_text(body);
  std::unique_ptr<NotifyNotification, decltype(&g_object_unref)> notification(
      notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr), &g_object_unref);
  if (!notification) return std::unexpected(std::string("notifications are unavailable"));
  GError* raw = nullptr;
  if (!notify_notification_show(notification.get(), &raw)) {
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, &g_error_free);
    return std::unexpected(std::string(error ? error->message : "the notification was not shown"));
  }
  return {};
}

std::expected<void, std::string> FakeNotifier::notify(std::string_view title,
                                                      std::string_view body) {
  if (fail) return std::unexpected(*fail);
  shown.emplace_back(std::string(title), std::string(body));
  return {};
}

}  // namespace vellmora::platform
