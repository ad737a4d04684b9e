#pragma once
// The service's system notices: one page fetched from the public, paged API,
// checked strictly, with each notice's fingerprint of its visible content
// (the front end remembers it per notice id to tell read from unread).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/http.hpp"
#include "records/records.hpp"

namespace vellmora::service {

inline constexpr std::uint32_t kNoticePageSize = 20;
inline constexpr std::uint32_t kNoticeMaxPage = 50'000;
inline constexpr std::uint64_t kNoticeBodyLimit = 4'194'304;
inline constexpr std::size_t kNoticeTitleMaxBytes = 16'384;
inline constexpr std::size_t kNoticeContentMaxBytes = 262'144;

// Lower-case hex SHA-256 of the compact JSON array
// [title, content, level, image_url|null, published_at|null].
std::string notice_fingerprint(const Notice& notice);

// Reads the reply {"data": Page}, checks the page number, the page size, the
// count, the ids and the text lengths, and sets every fingerprint.
Result<Page> parse_notice_page(std::string_view body, std::uint32_t page);

// GET origin + "/api/v1/notices?page=N&page_size=20" with only an Accept
// header (no device headers, no token), on the client's own time-outs.
// Every error is a LOCAL_ERROR with the notices' own texts.
Result<Page> fetch_notice_page(std::string_view origin, const http::Client& client,
                               std::uint32_t page);

// The service origin for the notices command: `force` false for the first
// attempt, true for the one repeat. The caller's function locks AppCore only
// around api_base and copies the origin out.
using NoticeOriginSource = std::function<Result<std::string>(bool force)>;

// The notices command's work: the page check (before anything is locked or
// sent), the origin, a client of its own, one fetch and, after any failure,
// one more fetch against a freshly resolved origin with the same client.
Result<Page> fetch_notices(std::uint32_t page, const NoticeOriginSource& origin,
                           const http::ClientFactory& client_factory);

}  // namespace vellmora::service
