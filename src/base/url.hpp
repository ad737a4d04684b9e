#pragma once
// The URL parser and serializer every address check of the client shares:
// the WHATWG URL Standard's basic URL parser (without state override), so an
// address is judged in exactly the form a browser would read it, and the
// form that is opened or fetched is the normalized serialization.
//
// Hosts of special schemes go through domain to ASCII (UTS #46,
// non-transitional, via libidn2), then IPv4 in all its number forms; IPv6 in
// brackets with compression and embedded IPv4. Paths have their dot segments
// resolved; path, query, fragment and user information are percent-encoded
// with the standard's sets. Text that is not valid UTF-8 is read as if each
// broken sequence were U+FFFD, as a browser decoding the bytes would.
//
// Where libidn2 is stricter than UTS #46 as the standard asks for it, a host
// is refused that a browser accepts, never the other way round: it applies
// the IDNA2008 repertoire to non-ASCII labels (symbols and emoji are
// refused), checks hyphens at the label's ends and in the third and fourth
// places, and limits labels to 63 and names to 255 bytes, all only for names
// that have a non-ASCII or "xn--" label; plain ASCII names never reach it.
// One gap the other way is known: libidn2's Bidi test lets a right-to-left
// label end in a neutral character followed by combining marks, which the
// Bidi rule refuses; we add the rule it leaves out entirely (no European and
// Arabic-Indic digits in one label) but not this one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::url {

enum class HostKind {
  domain,  // an ASCII domain after domain to ASCII (special schemes)
  ipv4,
  ipv6,    // serialized in brackets
  opaque,  // a percent-encoded host of a non-special scheme
  empty,   // "" (file URLs, "sc://" with nothing after)
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;  // its serialization: "example.com", "127.0.0.1", "[::1]"

  friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  // An opaque path ("mailto:x", "sc:abc") is one text in `path`; otherwise
  // `path` holds the segments.
  bool opaque_path = false;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  // http, https, ws, wss, ftp and file.
  bool special() const;

  // The serialization ("href").
  std::string href() const;
  // The parts as the standard's URL object reads them.
  std::string protocol() const { return scheme + ":"; }
  std::string host_and_port() const;  // "host": "" without a host
  std::string hostname() const { return host ? host->text : std::string(); }
  std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
  std::string pathname() const;
  std::string search() const;  // "" also for an empty query
  std::string hash() const;    // "" also for an empty fragment
  // Serialization of a tuple origin for http(s), ws(s) and ftp:
  // scheme "://" host [":" port]; none for other schemes.
  std::optional<std::string> origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` against `base` (none: an absolute URL is required). Gives
// none where the standard's parser returns failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Domain to ASCII of the standard (beStrict false) on a UTF-8 domain, after
// percent-decoding; none on failure. Exposed for tests.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace vellmora::url
