// A notice link too long to be opened is still told apart from a text that
// is no link at all. The command learns that from the text's start alone;
// these tests hold its answer against the parse of the whole text.

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/url.hpp"
#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

constexpr std::string_view kInvalid = "通知链接无效";
constexpr std::string_view kRefused = "此通知链接不支持打开";
constexpr std::size_t kLimit = 4096;      // longest link that may be opened
constexpr std::size_t kWindow = 65536;    // what the command reads of a longer one

std::string answer(Rig& rig, const std::string& text) {
  auto reply = std::make_shared<WaitableReply>();
  invoke_body(rig.app, IpcCall{"open_notice_link", {{"url", text}}, "main", reply});
  EXPECT_EQ(reply->count(), 1) << "answered in place";
  rig.app.open.opened.clear();
  return reply->ok() ? std::string() : error_message(*reply);
}

// What the whole parse says the answer must be, as far as "is it a link" goes.
bool parses(const std::string& text) { return url::parse(text).has_value(); }

void expect_like_full_parse(Rig& rig, const std::string& text, const std::string& what) {
  const std::string got = answer(rig, text);
  if (!parses(text)) {
    EXPECT_EQ(got, kInvalid) << what << " (" << text.size() << " bytes)";
  } else {
    EXPECT_NE(got, kInvalid) << what << " (" << text.size() << " bytes)";
    if (text.size() > kLimit) {
      EXPECT_EQ(got, kRefused) << what;
    }
  }
}

std::string pad_to(std::string head, std::size_t size, char fill) {
  if (head.size() < size) head.append(size - head.size(), fill);
  return head;
}

// Places where the parser leaves the scheme or the authority, each followed
// by what can and cannot fail there, then made longer than any link.
TEST(NoticeLinkLength, OverlongTextsAreJudgedByTheirParse) {
  const char* heads[] = {
      "https://example.com/",
      "https://example.com?",
      "https://example.com#",
      "https://example.com\\",
      "https://example.com:443/",
      "https://example.com:65536/",  // port out of range
      "https://example.com:8x/",     // port not a number
      "https://exa mple.com/",       // space in the host
      "https://example.com /",       // space just before the path
      "https://example.com\t/",      // tab: removed before parsing
      "https://exa\nmple.com/",      // newline inside the host: removed
      "  \x01 https://example.com/",  // leading controls and spaces: stripped
      "https:///example.com/",
      "https:\\\\example.com/",
      "https:example.com/",
      "https://",  // no host, then a path
      "https:///",
      "https://?",
      "https://@/",
      "https://user@/",
      "https://user:pw@example.com/",
      "https://a@b@example.com/",
      "https://[::1]/",
      "https://[::1/",  // bracket not closed
      "https://[1:2]/",
      "https://[::1]x/",
      "https://0x100000000/",  // IPv4 number too large
      "https://1.2.3.256/",
      "https://xn--/",
      "https://例子.com/",
      "https://%zz/",
      "https://%41.com/",
      "http://\xff/",  // broken UTF-8 in the host
      "file:///C:/",
      "file://host/",
      "file://ho st/",
      "file://C:/",
      "file:\\\\host\\",
      "file:x",
      "file:/x",
      "foo://ho st/",  // opaque host with a space
      "foo://host:x/",
      "foo://[/",
      "foo:/x",
      "foo:x",
      "foo://",
      "mailto:a b",
      "javascript:alert(1)//",
      "a:",
      "1http://example.com/",  // a scheme must start with a letter
      "ht tp://example.com/",
      "http;//example.com/",
      "//example.com/",  // relative reference
      "/path",
      "?q",
      "#f",
      "\xe4\xbe\x8b://x/",
  };
  Rig rig;
  for (const char* head : heads) {
    for (char fill : {'a', '/', ' ', '%', '?', '\t', '@', ':', '['}) {
      for (std::size_t size : {kLimit + 1, kLimit + 7}) {
        expect_like_full_parse(rig, pad_to(head, size, fill),
                               std::string(head) + " + '" + fill + "'");
      }
    }
  }
}

// A wide text whose start already shows it is no link says so; the old
// answer ("too long") hid that.
TEST(NoticeLinkLength, MegabytesThatAreNoLinkAreInvalid) {
  Rig rig;
  const std::string tail(16 << 20, 'a');
  EXPECT_EQ(answer(rig, "https://[/" + tail), kInvalid);
  EXPECT_EQ(answer(rig, "https://exa mple.com/" + tail), kInvalid);
  EXPECT_EQ(answer(rig, "no link " + tail), kInvalid);
  EXPECT_EQ(answer(rig, "https://example.com/" + tail), kRefused);
  EXPECT_EQ(answer(rig, "foo:" + tail), kRefused);
}

// A scheme or an authority that runs on past what is read is refused as too
// long without being parsed, whatever the rest holds; one that ends just
// inside is judged exactly.
TEST(NoticeLinkLength, AuthorityAtTheEdgeOfWhatIsRead) {
  Rig rig;
  const std::string head = "https://";
  for (std::size_t host : {kWindow - head.size() - 2, kWindow - head.size() - 1}) {
    std::string good = head + std::string(host, 'a') + "/";
    std::string bad = head + std::string(host - 1, 'a') + " /";
    good = pad_to(good, kWindow + 10, 'b');
    bad = pad_to(bad, kWindow + 10, 'b');
    EXPECT_EQ(answer(rig, good), kRefused) << host;
    EXPECT_EQ(answer(rig, bad), kInvalid) << host;
  }
  // The delimiter is the window's first byte beyond: not read.
  const std::string past = head + std::string(kWindow - head.size() - 1, 'a') + " /";
  EXPECT_EQ(answer(rig, pad_to(past, kWindow + 10, 'b')), kRefused);
  EXPECT_EQ(answer(rig, std::string(kWindow + 10, 'a')), kRefused);
  EXPECT_EQ(answer(rig, std::string(kWindow + 10, ' ') + "https://example.com/"), kRefused);
}

// Random texts built from the pieces the parser reacts to, just under and
// just over the length limit and the window, against the whole parse.
TEST(NoticeLinkLength, RandomTextsAgreeWithTheWholeParse) {
  const std::uint32_t seed = 45;
  std::mt19937 rng(seed);
  const std::vector<std::string> schemes = {"http", "https", "HTTP", "file", "ftp", "ws",
                                            "wss",  "foo",   "sc",   "a+b",  "1x",  ""};
  const std::vector<std::string> pieces = {
      ":",  "/",    "//",   "\\",       "?",      "#",    "@",         ":80",     ":99999",
      "[",  "]",    "::1",  "1.2.3.4",  "0x7f",   "%",    "%41",       "%zz",     " ",
      "\t", "\n",   "\r",   "\x01",     "\x7f",   "\xc3\xa9", "例子", "xn--",    "a",
      "b.c", ".",   "-",    "C:",       "|",      "^",    "<",         "localhost", "user:pw",
      "\xff", "\xe3\x80\x80"};
  const char fills[] = {'a', '/', ' ', '%', '?', '#', '\t', '@', ':', '.'};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto text_of = [&](std::size_t size) {
    std::string text;
    if (pick(4) != 0) text = schemes[pick(schemes.size())] + ":";
    for (std::size_t n = pick(10); n > 0; --n) text += pieces[pick(pieces.size())];
    return pad_to(text, size, fills[pick(sizeof fills)]);
  };
  const std::string where = "seed " + std::to_string(seed) + " case ";
  Rig rig;
  for (int i = 0; i < 3000; ++i) {
    expect_like_full_parse(rig, text_of(kLimit - 2 + pick(6)), where + std::to_string(i));
    if (HasFailure()) return;
  }
  for (int i = 0; i < 300; ++i) {
    const std::string text = text_of(kWindow - 1 + pick(3));
    if (text.size() <= kWindow) {
      expect_like_full_parse(rig, text, where + "wide " + std::to_string(i));
    } else {
      // Beyond the window a text may be refused as too long where its whole
      // parse fails, but never called invalid where it parses.
      const std::string got = answer(rig, text);
      EXPECT_TRUE(got == kRefused || (got == kInvalid && !parses(text)))
          << where << "wide " << i << ": " << got;
    }
    if (HasFailure()) return;
  }
}

// The inputs of the conformance cases (read as absolute, the base left
// aside), each made too long in ways that keep or change what it is.
TEST(NoticeLinkLength, ConformanceInputsMadeLong) {
  std::ifstream in(VELLMORA_FIXTURES_DIR "/url/urltestdata.json", std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  // The JSON reader refuses the lone surrogates some inputs hold; every
  // surrogate becomes U+FFFD, which changes those inputs but not their use
  // here.
  const std::regex surrogate(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
  const auto cases = json::parse(std::regex_replace(data.str(), surrogate, "\\ufffd"));
  ASSERT_TRUE(cases.is_array());
  Rig rig;
  int run = 0;
  for (const auto& entry : cases.as_array()) {
    if (!entry.is_object()) continue;
    const auto& c = entry.as_object();
    const std::string input(c.at("input").as_string());
    ++run;
    for (const std::string& longer :
         {pad_to(input + "#", kLimit + 3, 'x'), pad_to(input + "/", kLimit + 3, 'x'),
          pad_to(input, kLimit + 3, 'x'), std::string(kLimit, ' ') + input}) {
      expect_like_full_parse(rig, longer, input);
    }
  }
  EXPECT_GT(run, 0);
}

}  // namespace
}  // namespace vellmora::commands::testing
