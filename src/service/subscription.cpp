/*
 * Holds the decisions of the subscription refresh and its download step. The refresh template
 * calls plan_notification_body while the old plan is still recorded, then config_download_due, and
 * download_core_config only when that says yes. The functions store nothing themselves: the
 * marker, interval and recorded plan are passed in.
 */
#include "service/subscription.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/utf.hpp"
#include "service/notices.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::optional<std::string_view> plan_status(const json::value& plan) {
  const auto* object = plan.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* status = object->if_contains("status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  return std::string_view(status->get_string());
}

}  // namespace

// An absent status never equals the text, so malformed plan data counts as not active.
bool plan_active(const json::value& plan) { return plan_status(plan) == "active"; }

std::optional<std::string_view> plan_notification_body(const std::optional<json::value>& previous,
                                                       const json::value& current) {
  // Only the step from active to not active gives a text, so a plan that stays expired is not
  // announced again at each refresh.
  if (!previous || !plan_active(*previous) || plan_active(current)) return std::nullopt;
  const auto status = plan_status(current);
  if (status == "expired") return kPlanExpiredBody;
  if (status == "traffic_exhausted") return kPlanTrafficBody;
  return kPlanChangedBody;
}

std::string config_entity_tag(const http::Response& response) {
  auto value = response.header("etag");
  if (!value) return {};
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7e).
  if (!std::all_of(value->begin(), value->end(),
                   [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) {
    return {};
  }
  std::string_view tag = *value;
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  return std::string(tag);
}

bool config_download_due(bool manual, bool engine_running, std::optional<std::uint64_t> marker,
                         std::uint64_t interval_seconds, std::uint64_t now) {
  if (manual || !engine_running || !marker) return true;
  // Also keeps the unsigned subtraction below from wrapping. With marker 1000 and interval 3600, a
  // download is due from 4600.
  if (now < *marker) return true;
  return now - *marker >= interval_seconds;
}

Result<std::string> download_core_config(AccountService& service) {
  auto reply = authorized_request(service, kConfigPath);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_2xx(reply->status)) {
    auto refused = read_envelope(*reply);
    if (!refused) return std::unexpected(std::move(refused.error()));
    // Reached when the envelope reads without an error despite the status; the download must still
    // fail.
    return std::unexpected(map_api_error_code(reply->status, json::object{}));
  }
  const std::string tag = config_entity_tag(*reply);
  if ((reply->content_length && *reply->content_length > kConfigLimit) ||
      reply->body_end == http::BodyEnd::announced_over_limit) {
    return std::unexpected(make_local_error(kConfigTooLarge));
  }
  if (reply->body_end == http::BodyEnd::read_failed) {
    return std::unexpected(make_local_error(kConfigInterrupted));
  }
  // A body that grew past the limit unannounced was cut at it: its text
  // would be longer than the limit, which the integrity check refuses.
  if (reply->body_end == http::BodyEnd::over_limit) {
    return std::unexpected(make_local_error(kConfigIntegrity));
  }
  std::string text = utf8_lossy(reply->body);
  // The size is tested again because replacing a broken byte with U+FFFD takes three bytes, so the
  // text can outgrow the body. An empty tag never equals a digest, so a reply without one is
  // refused.
  if (text.size() > kConfigLimit || sha256_hex(text) != tag) {
    return std::unexpected(make_local_error(kConfigIntegrity));
  }
  return text;
}

}  // namespace vellmora::service
