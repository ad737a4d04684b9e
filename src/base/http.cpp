/*
 * Runs a blocking HTTP exchange over a pooled libcurl easy handle and turns it into a Response or
 * a TransportFailure. Client::send checks the headers and method, borrows a handle, points
 * libcurl's callbacks at a Transfer on its own stack and performs the request. The callbacks fill
 * that Transfer and stop an oversized reply by returning a short count; send then reads the flags
 * they left to choose the outcome. Copies of a Client share one ClientState, whose mutex is held
 * just while a handle is taken or returned, so transfers run in parallel.
 */
#include "base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace vellmora::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The static local makes the call happen once even when threads race here; a failure is
// remembered, so later calls report it too.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// The result points into the caller's text. Line ends are cut at the back, so a bare CR LF becomes
// empty, which is how on_header recognises the end of a block.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Accepts the characters of an HTTP token. Spaces, colons and line breaks fail, so a name cannot
// spill into the value or start a new line; send applies the same test to the method.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenPunct.find(c) != std::string_view::npos;
  });
}

// What one transfer collects in libcurl's callbacks.
struct Transfer {
  std::uint64_t limit = 0;
  bool head_request = false;
  // Borrowed from the request and may be null; the flag must outlive the transfer.
  const std::atomic<bool>* cancel = nullptr;

  std::uint16_t status = 0;
  std::vector<Header> headers;
  // Set at the blank line after a status of 200 or more. From then on send reports a broken
  // transfer as a Response, not as a TransportFailure.
  bool headers_ended = false;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::uint64_t received = 0;
  bool over_limit = false;
  bool announced_over_limit = false;
  bool refuse_announced = true;
};

// Twenty digits is the length of the largest 64-bit value, 18446744073709551615; a larger number
// of that length fails in from_chars. Signs, inner spaces or a list such as "5, 5" give nullopt as
// well, because the whole text must be consumed.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// libcurl hands over one header line per call. Returning its length continues the transfer; any
// other count makes curl_easy_perform fail.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx reply's headers are dropped.
    t->headers.clear();
    t->content_length.reset();
    t->status = 0;
    const auto space = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed and the digits
    // are those at 9 to 11. If they do not parse, status stays 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::uint16_t status = 0;
      auto digits = line.substr(space + 1, 3);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + 3, status);
      if (ec == std::errc() && end == digits.data() + 3) t->status = status;
    }
    return length;
  }
  if (trim(line).empty()) {
    // The end of a 1xx block does not count, since the final reply is still to come.
    if (t->status >= 200) {
      t->headers_ended = true;
      // The announced length is judged here, once the block is complete. HEAD is exempt because
      // its Content-Length describes a body that will not be sent.
      if (t->refuse_announced && !t->head_request && t->content_length &&
          *t->content_length > t->limit) {
        t->announced_over_limit = true;
        return 0;  // stops the transfer before any byte of the body
      }
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  // A repeated Content-Length replaces the earlier one, and an invalid one clears it.
  if (iequals(header.name, "content-length")) t->content_length = parse_length(header.value);
  t->headers.push_back(std::move(header));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // A chunk that would cross the limit is dropped whole, so the body can end short of it: with a
  // limit of 10 and 8 bytes received, a chunk of 4 is refused and 8 bytes remain. Reaching the
  // limit exactly is allowed.
  if (t->received + length > t->limit) {
    t->over_limit = true;
    return 0;
  }
  t->received += length;
  t->body.append(data, length);
  return length;
}

// A nonzero return aborts the transfer. Cancelling thus surfaces as a TransportFailure before the
// header block has ended and as read_failed after it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->cancel != nullptr && t->cancel->load()) ? 1 : 0;
}

// Name resolution and TLS set-up count as connect, since no request was exchanged yet. A time-out
// while connecting is still timeout, because libcurl uses one code for both phases.
TransportFailure::Kind classify(CURLcode code) {
  using Kind = TransportFailure::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::connect;
    default:
      return Kind::other;
  }
}

// Puts libcurl's own error first and the operating system's, if one was recorded, second. It reads
// the handle, so it must run before the handle goes back to the pool.
TransportFailure failure_of(CURL* handle, CURLcode code, const char* detail) {
  TransportFailure failure;
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text.append(": ").append(detail);
  failure.causes.push_back({classify(code), std::move(text)});
  long os_errno = 0;
  if (handle != nullptr && curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
      os_errno != 0) {
    const bool denied = os_errno == EACCES || os_errno == EPERM;
    failure.causes.push_back({denied ? TransportFailure::Kind::permission_denied
                                     : TransportFailure::Kind::other,
                              std::strerror(static_cast<int>(os_errno))});
  }
  return failure;
}

// For requests given up before anything is sent; the single cause is of kind other.
TransportFailure refused(std::string detail) {
  TransportFailure failure;
  failure.causes.push_back({TransportFailure::Kind::other, std::move(detail)});
  return failure;
}

}  // namespace

struct ClientState {
  ClientOptions options;
  // Guards idle alone. The options are filled in by make_client before the state is shared and are
  // read without the lock.
  mutable std::mutex mutex;
  // Idle easy handles; each keeps its own connections alive for reuse.
  mutable std::vector<EasyPtr> idle;
};

namespace {

// Caps the handles kept, not the requests in flight: with six running at once, six handles exist
// and up to four are kept afterwards.
constexpr size_t kMaxIdleHandles = 4;

// The reset wipes the previous request's options, among them pointers to locals of a send that has
// returned. The result is null when libcurl cannot create a handle.
EasyPtr take_handle(const ClientState& state) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.idle.empty()) {
      EasyPtr handle = std::move(state.idle.back());
      state.idle.pop_back();
      curl_easy_reset(handle.get());  // keeps live connections
      return handle;
    }
  }
  return EasyPtr(curl_easy_init());
}

void give_back(const ClientState& state, EasyPtr handle) {
  std::lock_guard lock(state.mutex);
  // With the pool full, the handle stays in the parameter and is destroyed on return, closing its
  // connections.
  if (state.idle.size() < kMaxIdleHandles) state.idle.push_back(std::move(handle));
}

// Settings are applied with one check at the end: a failing setopt means the
// library lacks a feature we rely on, which we treat as a refused request.
struct Setter {
  CURL* handle;
  bool ok = true;
  // The value passes unconverted into a C variadic function, so callers must give exactly the type
  // the option expects, such as 1L for a long.
  template <typename T>
  void operator()(CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) ok = false;
  }
};

}  // namespace

// The view points into this Response and is valid while its headers stay unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters; UTF-8 text has to pass.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

const ClientOptions& Client::options() const { return state_->options; }

Outcome Client::send(const Request& request) const {
  const ClientState& state = *state_;
  SlistPtr header_list;
  const auto append = [&](const std::string& line) {
    // On failure curl_slist_append leaves the old list untouched and still owned. On success the
    // head may be the same pointer, so ownership is released before the reset, which would
    // otherwise free the list it is taking over.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!header_name_ok(h.name) || !header_value_ok(h.value)) {
      return std::unexpected(refused("header refused before sending: " + h.name));
    }
    // Remembered so that libcurl's own versions are suppressed below just where the caller
    // supplied none.
    has_accept = has_accept || iequals(h.name, "accept");
    has_content_type = has_content_type || iequals(h.name, "content-type");
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected(refused("out of memory"));
    }
  }
  // Drop what libcurl would add on its own.
  if ((!has_accept && !append("Accept:")) || !append("Expect:") ||
      (!has_content_type && request.body && !append("Content-Type:"))) {
    return std::unexpected(refused("out of memory"));
  }
  // The method is written into the request line as it stands, so it must be a plain token.
  if (request.method.empty() || !header_name_ok(request.method)) {
    return std::unexpected(refused("invalid method"));
  }

  // Early returns from here on destroy the handle instead of pooling it.
  EasyPtr handle = take_handle(state);
  if (!handle) return std::unexpected(refused("no transfer handle"));
  CURL* h = handle.get();

  Transfer transfer;
  transfer.limit = request.body_limit;
  transfer.refuse_announced = request.refuse_announced_over_limit;
  transfer.head_request = request.method == "HEAD";
  transfer.cancel = request.cancel;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  const ClientOptions& o = state.options;
  Setter set{h};
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty agent would still be written as an empty "User-Agent:" line.
  set(CURLOPT_USERAGENT, o.user_agent.empty() ? nullptr : o.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(o.total_timeout).count()));
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, header_list.get());
  if (o.proxy) {
    set(CURLOPT_PROXY, o.proxy->c_str());
    set(CURLOPT_NOPROXY, "");
  } else {
    // An empty proxy turns off the proxy environment variables as well.
    set(CURLOPT_PROXY, "");
  }
  // Declared outside any inner block because libcurl keeps the pointer, not a copy, and needs the
  // list until the transfer ends.
  SlistPtr connect_to;
  for (const auto& entry : o.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (next == nullptr) return std::unexpected(refused("out of memory"));
    (void)connect_to.release();
    connect_to.reset(next);
  }
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  if (o.ca_file) set(CURLOPT_CAINFO, o.ca_file->c_str());

  // The comparison is case-sensitive; other methods, a lower-case "get" included, go out as custom
  // ones.
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The explicit size lets the body contain NUL bytes. libcurl sends straight from the request's
  // string, which must not change until the transfer returns.
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  }
  if (!set.ok) return std::unexpected(refused("transfer settings refused"));

  const CURLcode code = curl_easy_perform(h);
  Outcome outcome;
  // A time-out while waiting for the reply ends here; the same time-out halfway through a 200 body
  // yields a Response holding the bytes so far.
  if (code != CURLE_OK && !transfer.headers_ended) {
    outcome = std::unexpected(failure_of(h, code, error_buffer));
  } else {
    Response response;
    response.status = transfer.status;
    response.headers = std::move(transfer.headers);
    response.content_length = transfer.content_length;
    response.body = std::move(transfer.body);
    // Our own stops also make curl_easy_perform fail, so the flags are tested before the code;
    // otherwise they would read as broken transfers.
    if (transfer.announced_over_limit) {
      response.body_end = BodyEnd::announced_over_limit;
    } else if (transfer.over_limit) {
      response.body_end = BodyEnd::over_limit;
    } else if (code != CURLE_OK) {
      response.body_end = BodyEnd::read_failed;
      response.read_error = failure_of(h, code, error_buffer);
    }
    outcome = std::move(response);
  }
  // A transfer stopped by us leaves its connection in an unknown state;
  // libcurl closes such connections itself, so the handle stays reusable.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // The pooled handle outlives this call's lists and error buffer, so it must not keep pointers to
  // them. Its other settings are wiped by the reset in take_handle.
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(state, std::move(handle));
  return outcome;
}

// A libcurl that cannot start is reported here and not at the first send.
std::expected<Client, std::string> make_client(ClientOptions options) {
  if (!global_init()) return std::unexpected(std::string(kClientBuildFailed));
  auto state = std::make_shared<ClientState>();
  state->options = std::move(options);
  return Client(std::move(state));
}

std::expected<Client, std::string> build_http_client() { return make_client(ClientOptions{}); }

}  // namespace vellmora::http
