/*
 * Checks the URL parser against a JSON table of browser cases and against smaller tables of hosts
 * and serialized forms. The JSON text is repaired before Boost.JSON reads it, and each object in
 * it is then parsed, with its base if it has one, and compared getter by getter or expected to
 * fail. The hand-written tables pin down host classification, refused hosts and normalization,
 * where a wrong result is easier to trace than in the large table. Tests share no mutable state,
 * so they can run in any order.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using vellmora::url::HostKind;
using vellmora::url::parse;
using vellmora::url::Url;

// The cases carry a few lone UTF-16 surrogates ("\ud800"), which a browser
// turns into U+FFFD before parsing; Boost.JSON refuses them, so they are
// replaced in the text first.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);  // an escape of its own, "\\" included
      ++i;
      continue;
    }
    const int unit = hex_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate is kept only when the very next escape is a low one. After a lone high
      // only six characters are consumed, so a second high behind it is judged afresh and may
      // still start a valid pair.
      const int next = hex_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        // Eleven here plus the loop's own increment skips the twelve characters of the pair; the
        // lone cases add five to skip six.
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

boost::json::array load_cases() {
  std::ifstream in(VELLMORA_FIXTURES_DIR "/url/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(replace_lone_surrogates(text.str())).as_array();
}

// Throws when the key is absent or not a string, so an incomplete case fails the test instead of
// being compared with an empty text.
std::string field(const boost::json::object& c, const char* key) {
  return std::string(c.at(key).as_string());
}

// Inputs knowingly left out, with why. Keep it empty where possible.
const std::set<std::string> kLeftOut = {};

TEST(UrlWpt, EveryCaseWithAParsableBase) {
  const auto cases = load_cases();
  int run = 0;
  for (const auto& entry : cases) {
    if (!entry.is_object()) continue;  // comments
    const auto& c = entry.as_object();
    const std::string input = field(c, "input");
    if (kLeftOut.contains(input)) continue;
    std::optional<Url> base;
    // An absent base and a null one mean the same: the input is parsed on its own.
    if (const auto* b = c.if_contains("base"); b != nullptr && !b->is_null()) {
      base = parse(std::string(b->as_string()));
      ASSERT_TRUE(base) << "base " << b->as_string();
    }
    ++run;
    const auto parsed = parse(input, base ? &*base : nullptr);
    if (c.contains("failure")) {
      // The message is evaluated only when the expectation fails, that is, when parsed holds a
      // value, so the dereference never meets an empty result.
      EXPECT_FALSE(parsed) << "should fail: " << input << " -> " << parsed->href();
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "should parse: " << input;
      continue;
    }
    const Url& u = *parsed;
    // The first of each pair is both the key of the expected value in the case and the label in
    // the failure message.
    const std::pair<const char*, std::string> got[] = {
        {"href", u.href()},       {"protocol", u.protocol()},  {"username", u.username},
        {"password", u.password}, {"host", u.host_and_port()}, {"hostname", u.hostname()},
        {"port", u.port_text()},  {"pathname", u.pathname()},  {"search", u.search()},
        {"hash", u.hash()},
    };
    for (const auto& [key, value] : got) {
      EXPECT_EQ(value, field(c, key)) << key << " of " << input;
    }
  }
  // Guards against a fixture that shrinks or entries that are skipped unnoticed; adjust the number
  // when the table or kLeftOut changes.
  EXPECT_EQ(run, 601);
}

TEST(Url, HostKinds) {
  // The last number of a short IPv4 form fills all remaining bytes: 0x7f.1 is 127 followed by 1
  // spread over three bytes, and in 0377.0xff.65535 the last part gives 255.255. In the mapped
  // IPv6 form 192.168 becomes c0a8.
  const struct {
    const char* input;
    HostKind kind;
    const char* host;
  } cases[] = {
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://127.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://4294967295/", HostKind::ipv4, "255.255.255.255"},
      {"http://0377.0xff.65535/", HostKind::ipv4, "255.255.255.255"},
      {"http://[0:0:0:0:0:0:0:1]/", HostKind::ipv6, "[::1]"},
      {"http://[::ffff:192.168.0.1]/", HostKind::ipv6, "[::ffff:c0a8:1]"},
      {"http://例子.com/", HostKind::domain, "xn--fsqu00a.com"},
      {"http://ＥＸＡＭＰＬＥ.com/", HostKind::domain, "example.com"},
      {"http://XN--FSQU00A.com/", HostKind::domain, "xn--fsqu00a.com"},
      {"sc://Ex%41mple/", HostKind::opaque, "Ex%41mple"},
      {"file:///x", HostKind::empty, ""},
  };
  for (const auto& c : cases) {
    const auto u = parse(c.input);
    ASSERT_TRUE(u && u->host) << c.input;
    EXPECT_EQ(u->host->kind, c.kind) << c.input;
    EXPECT_EQ(u->host->text, c.host) << c.input;
  }
}

// Hosts a browser refuses: invalid Punycode, A-labels whose decoded form is
// not valid as it stands, numbers that are no IPv4 address, broken IPv6.
TEST(Url, RefusedHosts) {
  for (const char* input : {
           "https://xn--a.com",     // decodes to U+0080
           "https://xn--zz.com",    // no valid Punycode
           "http://xn--/",          // nothing after the prefix
           "http://xn--abc-/",      // decodes to ASCII only
           "http://xn--ab-1ca/",    // "a", U+00A0, "b": U+00A0 maps to a space
           "http://xn--ab-1u3n/",   // "a", U+FF0F, "b": U+FF0F maps to "/"
           "http://xn--xn---3ra/",  // decodes to "xn--ü"
           "http://a.b.c.xn--pokxncvks/",
           "http://ب012١/",               // right to left with both kinds of digits
           "http://xn---01-ppe74e.com/",  // the same as an A-label
           "https://[1:2]/",
           "http://[::1::2]/x",
           "http://[1:2:3:4:5:6:7:8:9]/",
           "http://[::1.2.3]/",
           "http://[::01.2.3.4]/",
           "http://1.2.3.256/",
           "http://4294967296/",
           "http://0x100000000/",
           "http://1.2.3.4.5/",
           "http://09/",
           "http://exa mple/",
           "foo://exa mple/",
           "https://example.com\u3000/x",
           "http://a%25b/",
           "http://%00.com/",
           "http://\xEF\xB7\x90zyx.com/",  // U+FDD0, a noncharacter
           "http://\xFF.com/",             // not UTF-8: U+FFFD
       }) {
    const auto u = parse(input);
    EXPECT_FALSE(u) << input << " -> " << u->href();
  }
}

TEST(Url, SerializesTheNormalizedForm) {
  // Port 0443 equals the https default and disappears. In the sc: case the space stays in the path
  // but is encoded in the query and fragment.
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://dl.example:0443/x/../downloads/a", "https://dl.example/downloads/a"},
      {"https://@dl.example/a", "https://dl.example/a"},
      {"https://:@dl.example/a", "https://dl.example/a"},
      {"http://example.com/<a>", "http://example.com/%3Ca%3E"},
      {"http://example.com/a\"b", "http://example.com/a%22b"},
      {"http://example.com/%2e/a/%2E%2e/b", "http://example.com/b"},
      {"http://u:p@h/?q'#f`", "http://u:p@h/?q%27#f%60"},
      {"sc:a b?c d#e f", "sc:a b?c%20d#e%20f"},
      {"  http://h/\t\na\r ", "http://h/a"},
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    const auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
  EXPECT_EQ(parse("https://Example.COM:8443/p")->origin(), "https://example.com:8443");
  // A scheme outside the web's special ones has no origin to compare, which is reported as nullopt
  // rather than as text.
  EXPECT_EQ(parse("sc://h/p")->origin(), std::nullopt);
}

}  // namespace
