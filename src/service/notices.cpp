/*
 * Fetches one page of system notices and checks it, trying a second origin once when the first
 * attempt fails. Control runs from fetch_notices through fetch_notice_page, which judges
 * transport, status and body end in that order, to parse_notice_page, which accepts a page whole
 * or not at all. Nothing is kept between calls; origin and client come from the caller's
 * functions. A failed exchange or a bad reply becomes a local error with one of the fixed texts
 * below, and the detail of its cause is dropped.
 */
#include "service/notices.hpp"

#include <set>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "records/readers.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;

constexpr std::string_view kBadPage = "通知页码无效";
constexpr std::string_view kUnreachable = "暂时无法同步系统通知，请检查网络后刷新";
constexpr std::string_view kUnavailable = "系统通知服务暂不可用，请稍后刷新";
constexpr std::string_view kIncomplete = "系统通知未接收完整，请刷新重试";
constexpr std::string_view kTooLarge = "系统通知响应过大";
constexpr std::string_view kInvalidData = "系统通知数据异常，请稍后刷新";
constexpr std::string_view kBadPaging = "系统通知分页异常，请稍后刷新";
constexpr std::string_view kBadContent = "系统通知内容异常，请稍后刷新";

// A missing text becomes null while an empty one stays "", so the two give different fingerprints.
json::value optional_string(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

}  // namespace

std::string notice_fingerprint(const Notice& notice) {
  // Boost.JSON writes exactly the escapes the fingerprint is defined with:
  // quote, backslash, \b \t \n \f \r, \u00xx for the other controls, and
  // every other character (non-ASCII and "/" included) unchanged.
  const json::array fields{json::string(notice.title), json::string(notice.content),
                           json::string(notice.level), optional_string(notice.image_url),
                           optional_string(notice.published_at)};
  // The field order is part of the hashed text: reordering or adding a field changes the
  // fingerprints, and remembered ones no longer match.
  return sha256_hex(json::serialize(fields));
}

Result<Page> parse_notice_page(std::string_view body, std::uint32_t page) {
  auto read = parse_notice_reply(body);
  if (!read) return std::unexpected(make_local_error(kInvalidData));
  Page result = std::move(*read);
  // A reply for page 3 when page 2 was asked is refused, and so are 21 items; a short last page
  // passes.
  if (result.page != page || result.page_size != kNoticePageSize ||
      result.items.size() > kNoticePageSize) {
    return std::unexpected(make_local_error(kBadPaging));
  }
  std::set<std::uint64_t> seen;
  for (Notice& notice : result.items) {
    // insert gives false in `second` for an id already seen, so one repeated id rejects the page.
    // Sizes count bytes: 16,384 hold 5,461 three-byte characters.
    if (notice.id == 0 || !seen.insert(notice.id).second ||
        notice.content.size() > kNoticeContentMaxBytes ||
        notice.title.size() > kNoticeTitleMaxBytes) {
      return std::unexpected(make_local_error(kBadContent));
    }
    notice.fingerprint = notice_fingerprint(notice);
  }
  return result;
}

Result<Page> fetch_notice_page(std::string_view origin, const http::Client& client,
                               std::uint32_t page) {
  if (page == 0 || page > kNoticeMaxPage) return std::unexpected(make_local_error(kBadPage));
  http::Request request;
  request.method = "GET";
  request.url = std::string(origin) + "/api/v1/notices?page=" + std::to_string(page) +
                "&page_size=" + std::to_string(kNoticePageSize);
  request.headers = {{"Accept", "application/json"}};
  request.body_limit = kNoticeBodyLimit;
  // Only the bytes that arrive count: a reply that announces more and breaks
  // off early is a cut reply.
  request.refuse_announced_over_limit = false;
  auto outcome = client.send(request);
  if (!outcome) return std::unexpected(make_local_error(kUnreachable));
  // Tested before the body end, so a 503 that also broke off reports the service as unavailable,
  // not the reply as incomplete.
  if (outcome->status < 200 || outcome->status > 299) {
    return std::unexpected(make_local_error(kUnavailable));
  }
  switch (outcome->body_end) {
    case http::BodyEnd::complete:
      break;
    case http::BodyEnd::read_failed:
      return std::unexpected(make_local_error(kIncomplete));
    case http::BodyEnd::over_limit:
    case http::BodyEnd::announced_over_limit:
      return std::unexpected(make_local_error(kTooLarge));
  }
  return parse_notice_page(outcome->body, page);
}

Result<Page> fetch_notices(std::uint32_t page, const NoticeOriginSource& origin,
                           const http::ClientFactory& client_factory) {
  // Without this check a bad page would count as a failed fetch and resolve the origin twice.
  if (page == 0 || page > kNoticeMaxPage) return std::unexpected(make_local_error(kBadPage));
  auto first_origin = origin(false);
  if (!first_origin) return std::unexpected(std::move(first_origin.error()));
  auto client = client_factory();
  if (!client) return std::unexpected(local_error_from_string(std::move(client.error())));
  if (auto fetched = fetch_notice_page(*first_origin, *client, page)) return fetched;
  // Whatever went wrong, one more try against another origin; the first
  // error is never shown.
  auto second_origin = origin(true);
  // When the second origin can't be resolved, that error is returned in place of the fetch error.
  if (!second_origin) return std::unexpected(std::move(second_origin.error()));
  return fetch_notice_page(*second_origin, *client, page);
}

}  // namespace vellmora::service
