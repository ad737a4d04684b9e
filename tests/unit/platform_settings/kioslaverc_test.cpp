// KDE's kioslaverc as Internet Settings: the five values each set of the
// group's keys presents, what a write of each makes of the keys, and that a
// rewrite of the file changes those keys and no other byte.

#include <gtest/gtest.h>

#include "platform/internet_settings_kde.hpp"

namespace vellmora::platform {
namespace {

// Lowest byte first, so 1 becomes {1, 0, 0, 0}. Each cast keeps only the low eight bits of the
// shifted value.
RegistryValue dword(std::uint32_t v) {
  return {kRegDword, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}
// Builds text as UTF-16, low byte first, with a two-byte terminator: u"a" becomes 61 00 00 00.
// Empty text is therefore still two bytes long and differs from an absent value.
RegistryValue sz(std::u16string_view units) {
  RegistryValue value{kRegSz, {}};
  for (char16_t u : units) {
    value.bytes.push_back(std::uint8_t(u & 0xFF));
    value.bytes.push_back(std::uint8_t(u >> 8));
  }
  value.bytes.push_back(0);
  value.bytes.push_back(0);
  return value;
}

using Value = std::optional<RegistryValue>;
// What a query gives: a value or absent, or "cannot be given back".
struct Presented {
  bool exact = true;
  Value value;
};
Presented absent() { return {true, std::nullopt}; }
Presented is(RegistryValue v) { return {true, std::move(v)}; }
const Presented kNotExact{false, std::nullopt};

// Starts with every key unset and lets the caller assign just the ones it needs. A key that is
// unset and a key holding empty text are different states throughout these tests.
KdeProxy with(auto change) {
  KdeProxy kde;
  change(kde);
  return kde;
}

TEST(KdeProxyView, PresentsTheGroupAsFiveValues) {
  struct Case {
    const char* name;
    KdeProxy kde;
    Presented enable, detect, script, server, override_list;
  };
  // All these keys exist but most are empty. In the ProxyServer text an empty key shows as "~",
  // whereas nothing after "=" means that the key is missing.
  const KdeProxy plasma = with([](auto& k) {
    k.type = "0";
    k.script = "";
    k.http = k.https = k.socks = "";
    k.no_proxy = "";
    k.reversed = "false";
  });
  const Case cases[] = {
      {"no group at all", {}, absent(), absent(), absent(), absent(), absent()},
      {"as Plasma writes it, off", plasma, is(dword(0)), is(dword(0)), absent(),
       is(sz(u"http=~;https=~;socks=~")), is(sz(u""))},
      {"the user's own proxy, off",
       with([](auto& k) {
         k.type = "0";
         k.http = "http://proxy.corp 3128";
         k.socks = "socks5://10.0.0.1:1080";
         k.no_proxy = "*.corp,localhost";
       }),
       is(dword(0)), is(dword(0)), absent(), is(sz(u"http=proxy.corp 3128;https=;socks=~socks5://10.0.0.1:1080")),
       is(sz(u"*.corp;localhost"))},
      {"manual", with([](auto& k) { k.type = "1"; }), is(dword(1)), is(dword(0)), absent(), absent(), absent()},
      {"from the environment counts as on", with([](auto& k) { k.type = "4"; }), is(dword(1)), is(dword(0)),
       absent(), absent(), absent()},
      {"a script", with([](auto& k) {
         k.type = "2";
         k.script = "http://wpad/p.pac";
       }),
       is(dword(0)), is(dword(0)), is(sz(u"http://wpad/p.pac")), absent(), absent()},
      {"a script kept while off", with([](auto& k) {
         // The script key outlives its use, but is presented only under type 2; shown here, it
         // would look like a script in force.
         k.type = "0";
         k.script = "http://wpad/p.pac";
       }),
       is(dword(0)), is(dword(0)), absent(), absent(), absent()},
      {"auto-detect", with([](auto& k) { k.type = "3"; }), is(dword(0)), is(dword(1)), absent(), absent(),
       absent()},
      {"a value starting like the marker", with([](auto& k) { k.http = "http://~me"; }), absent(), absent(),
       absent(), is(sz(u"http=~http://~me;https=;socks=")), absent()},
      {"reversed exceptions off in another spelling", with([](auto& k) {
         // "Off" is understood as false in spite of its spelling, so the list is presented
         // normally.
         k.no_proxy = "a";
         k.reversed = "Off";
       }),
       absent(), absent(), absent(), absent(), is(sz(u"a"))},
      // What the view could not give back exactly.
      {"a type it does not know", with([](auto& k) { k.type = "5"; }), kNotExact, kNotExact, absent(),
       absent(), absent()},
      {"a type in another spelling", with([](auto& k) { k.type = "01"; }), kNotExact, kNotExact, absent(),
       absent(), absent()},
      {"a script type without a script", with([](auto& k) { k.type = "2"; }), is(dword(0)), is(dword(0)),
       kNotExact, absent(), absent()},
      {"';' in a proxy", with([](auto& k) { k.https = "http://a;b 1"; }), absent(), absent(), absent(),
       kNotExact, absent()},
      {"';' in the exceptions", with([](auto& k) { k.no_proxy = "a;b"; }), absent(), absent(), absent(),
       absent(), kNotExact},
      {"reversed exceptions", with([](auto& k) {
         // Reversed, the list names the hosts that do use the proxy. ProxyOverride has no way to
         // say so, and showing the list as it stands would turn its meaning round.
         k.no_proxy = "a";
         k.reversed = "true";
       }),
       absent(), absent(), absent(), absent(), kNotExact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "autodetect" is in lower case here and mixed case in the write test, so both must find the
    // same value.
    const std::pair<const char*, const Presented*> names[] = {{"ProxyEnable", &c.enable},
                                                             {"autodetect", &c.detect},
                                                             {"AutoConfigURL", &c.script},
                                                             {"ProxyServer", &c.server},
                                                             {"ProxyOverride", &c.override_list}};
    for (const auto& [name, want] : names) {
      // One unrepresentable value must not spoil the others: with an unknown type, for instance,
      // the two flags fail while the remaining three are simply absent.
      auto got = kde_proxy_value(c.kde, name);
      ASSERT_EQ(got.has_value(), want->exact) << name;
      if (got) {
        EXPECT_EQ(*got, want->value) << name;
      } else {
        EXPECT_TRUE(got.error().unrepresentable) << name;
      }
    }
    // Reading an unknown name gives an absent value, while writing one is a failure, as the last
    // case of the next test expects.
    EXPECT_EQ(kde_proxy_value(c.kde, "Unrelated").value(), std::nullopt);
  }
}

TEST(KdeProxyView, WritesBackTheKeysTheValueStandsFor) {
  // A row is one write: the keys before, the value set or removed, and the keys expected
  // afterwards. Every key is compared, so a row also fails if the write touches a key it should
  // leave alone.
  struct Case {
    const char* name;
    KdeProxy before;
    const char* value_name;
    Value value;                    // nullopt: removed
    std::optional<KdeProxy> after;  // nullopt: a failed write
  };
  const KdeProxy none;
  // Both flags and the script share the one type key, so turning one on turns the others off.
  // AutoDetect 1 moves "0" to "3", while ProxyEnable 0 on "1" gives "0". Removing ProxyEnable
  // under "3" changes nothing, because the type then belongs to auto-detect.
  const KdeProxy off = with([](auto& k) { k.type = "0"; });
  const KdeProxy detect = with([](auto& k) { k.type = "3"; });
  const std::vector<Case> cases = {
      {"enable without a type", none, "ProxyEnable", dword(1), with([](auto& k) { k.type = "1"; })},
      {"auto-detect off writes the type", none, "AutoDetect", dword(0), off},
      {"disable back to auto-detect", with([](auto& k) { k.type = "1"; }), "ProxyEnable", dword(0), off},
      {"auto-detect on", off, "AutoDetect", dword(1), detect},
      {"removing the flag that was on leaves no type", with([](auto& k) { k.type = "1"; }), "ProxyEnable",
       std::nullopt, none},
      {"removing a flag where another is on", detect, "ProxyEnable", std::nullopt, detect},
      {"removing without a type", none, "AutoDetect", std::nullopt, none},
      {"a script", off, "AutoConfigURL", sz(u"http://wpad/p.pac"), with([](auto& k) {
         // Writing a script also selects it: the type changes from "0" to "2" in the same step.
         k.type = "2";
         k.script = "http://wpad/p.pac";
       })},
      {"removing the script keeps its key", with([](auto& k) {
         k.type = "2";
         k.script = "http://wpad/p.pac";
       }),
       "AutoConfigURL", std::nullopt, with([](auto& k) {
         // Only the type goes back to "0". That is enough for AutoConfigURL to read as absent, and
         // the address stays in its key.
         k.type = "0";
         k.script = "http://wpad/p.pac";
       })},
      {"one server for all", none, "ProxyServer", sz(u"127.0.0.1:7890"), with([](auto& k) {
         k.http = k.https = "http://127.0.0.1:7890";
         k.socks = "socks://127.0.0.1:7890";
       })},
      {"per protocol, as presented", none, "ProxyServer",
       sz(u"http=proxy.corp 3128;https=~;socks=~socks5://s:1"), with([](auto& k) {
         // The view's marks are undone here: plain text gets its scheme back, "~" becomes an empty
         // key, and text after "~" is stored as it is.
         k.http = "http://proxy.corp 3128";
         k.https = "";
         k.socks = "socks5://s:1";
       })},
      {"a protocol not named is removed", with([](auto& k) { k.socks = "socks://s 1"; }), "ProxyServer",
       sz(u"http=h:1;https=;socks="), with([](auto& k) { k.http = "http://h:1"; })},
      {"removing the server", with([](auto& k) { k.http = k.socks = "x"; }), "ProxyServer", std::nullopt, none},
      {"exceptions", none, "ProxyOverride", sz(u"*.corp; a;localhost"),
       with([](auto& k) { k.no_proxy = "*.corp, a,localhost"; })},
      {"no exceptions", none, "ProxyOverride", sz(u""), with([](auto& k) { k.no_proxy = ""; })},
      {"removing the exceptions", with([](auto& k) { k.no_proxy = "a"; }), "ProxyOverride", std::nullopt, none},
      // What the keys cannot hold.
      {"a flag of 2", none, "ProxyEnable", dword(2), std::nullopt},
      {"a binary flag", none, "AutoDetect", RegistryValue{kRegBinary, {1, 0, 0, 0}}, std::nullopt},
      {"an expandable text", none, "ProxyServer", RegistryValue{kRegExpandSz, {'h', 0, ':', 0, '1', 0}},
       std::nullopt},
      {"a line break", none, "ProxyOverride", sz(u"a\nb"), std::nullopt},
      {"white space at an end", none, "ProxyOverride", sz(u" a"), std::nullopt},
      {"',' in an exception", none, "ProxyOverride", sz(u"a,b"), std::nullopt},
      {"ftp is not kept", none, "ProxyServer", sz(u"http=h:1;ftp=h:2"), std::nullopt},
      {"a protocol twice", none, "ProxyServer", sz(u"http=h:1;http=h:2"), std::nullopt},
      {"an empty server", none, "ProxyServer", sz(u""), std::nullopt},
      {"an unrelated value", none, "Unrelated", dword(1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto after = kde_proxy_after(c.before, c.value_name, c.value);
    // Values the keys cannot hold must be refused outright; storing something close would make a
    // later read differ from what was written. A comma in an exception, for example, would split
    // it into two entries.
    if (!c.after) {
      EXPECT_FALSE(after) << c.name << ": must be a failed write";
      continue;
    }
    ASSERT_TRUE(after) << c.name << ": " << after.error().detail;
    EXPECT_EQ(*after, *c.after) << c.name;
  }
  // What is presented is what a write of it gives back.
  const KdeProxy user = with([](auto& k) {
    // Deliberately awkward values: an empty key, another scheme, a space after a comma and a
    // trailing comma. A round trip that tidied any of them would show a different text.
    k.type = "3";
    k.http = "http://proxy.corp 3128";
    k.https = "";
    k.socks = "socks5://h:1";
    k.no_proxy = "*.corp, localhost,";
  });
  for (const char* name : {"ProxyServer", "ProxyOverride"}) {
    // The starting keys hold only a type, so whatever is presented afterwards must come from the
    // value written and not from leftovers.
    auto back = kde_proxy_after(with([](auto& k) { k.type = "1"; }), name, kde_proxy_value(user, name).value());
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(kde_proxy_value(*back, name).value(), kde_proxy_value(user, name).value()) << name;
  }
}

TEST(Kioslaverc, ReadsTheGroupAsKConfigDoes) {
  const std::string text =
      "[General]\n"
      "ProxyType=1\n"  // not the group
      "\n"
      "[Proxy Settings]\n"
      "# a comment\n"
      "  httpProxy =  http://proxy.corp 3128  \n"
      "NoProxyFor=a\\,b,c\r\n"
      "Unrelated=x\n"
      "[Proxy Settings]\n"
      "ProxyType=0\n";
  // The two groups of the same name count as one, so the type comes from the second and the proxy
  // from the first. Spaces around a value and the carriage return are not part of it.
  auto kde = read_kioslaverc(text);
  ASSERT_TRUE(kde) << kde.error().detail;
  EXPECT_EQ(kde->type, "0");
  EXPECT_EQ(kde->http, "http://proxy.corp 3128");
  // The backslash stays in the stored text; reading does not resolve the escape.
  EXPECT_EQ(kde->no_proxy, "a\\,b,c");
  // A key that does not occur stays unset rather than becoming empty, which the view shows
  // differently.
  EXPECT_FALSE(kde->https);
  EXPECT_FALSE(kde->script);

  // A repeated key is refused even across two groups of the same name, since a single value could
  // not stand for both lines. The bracketed suffixes are KConfig options, [$e] for expansion and
  // [$i] for immutable, which plain key text would not carry.
  const char* refused[] = {
      "[Proxy Settings]\nProxyType=0\nProxyType=1\n",
      "[Proxy Settings]\nProxyType=0\n[Proxy Settings]\nProxyType=1\n",
      "[Proxy Settings]\nhttpProxy[$e]=$HTTP_PROXY\n",
      "[Proxy Settings][$i]\nProxyType=0\n",
      // Headers like the ones the rewrite marks, with nothing after them
      // that would tell them from its own.
      "[Proxy Settings] ",
      "[A]\nb=1\n\n[Proxy Settings]  \n[B]\n",
      "[Proxy Settings]\t\n",
  };
  for (const char* bad : refused) {
    auto read = read_kioslaverc(bad);
    ASSERT_FALSE(read) << bad;
    // The refusal has to be of the unrepresentable kind, as it is when a single value cannot be
    // shown.
    EXPECT_TRUE(read.error().unrepresentable) << bad;
  }
}

TEST(Kioslaverc, ARewriteChangesTheKeysAndNoOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    KdeProxy next;
    std::string after;
  };
  // https, socks and script stay unset, so the expected files have no line for them.
  const KdeProxy ours = with([](auto& k) {
    k.type = "1";
    k.http = "http://127.0.0.1:7890";
    k.no_proxy = "localhost";
  });
  // A present key is changed in place, with the spacing around it kept. New keys go directly below
  // the last matching header, so a last line without a break remains the last line. A group added
  // by the rewrite has a space after its "]". That mark decides what happens when the keys are
  // removed: a marked header goes together with the blank line before it, and an unmarked one
  // stays even if empty.
  const Case cases[] = {
      {"no file", "", ours, "[Proxy Settings] \nProxyType=1\nhttpProxy=http://127.0.0.1:7890\nNoProxyFor=localhost\n"},
      {"other groups only", "[General]\nA=1\n", ours,
       "[General]\nA=1\n\n[Proxy Settings] \nProxyType=1\nhttpProxy=http://127.0.0.1:7890\nNoProxyFor=localhost\n"},
      {"the group's own spacing, comments and other keys",
       "# top\n[Proxy Settings]\nProxyType = 0\t\n# mine\nhttpProxy=  http://proxy.corp 3128\nUnrelated=1\n\n[Next]\nB=2\n",
       ours,
       "# top\n[Proxy Settings]\nNoProxyFor=localhost\nProxyType = 1\t\n# mine\nhttpProxy=  http://127.0.0.1:7890\n"
       "Unrelated=1\n\n[Next]\nB=2\n"},
      {"no line break at the end", "[Proxy Settings]\nProxyType=0", ours,
       "[Proxy Settings]\nhttpProxy=http://127.0.0.1:7890\nNoProxyFor=localhost\nProxyType=1"},
      {"new keys go to the last group", "[Proxy Settings]\nProxyType=0\n[Proxy Settings]\n#\n", ours,
       "[Proxy Settings]\nProxyType=1\n[Proxy Settings]\nhttpProxy=http://127.0.0.1:7890\nNoProxyFor=localhost\n#\n"},
      {"CRLF lines keep theirs", "[Proxy Settings]\r\nProxyType=0\r\n", with([](auto& k) { k.type = "1"; }),
       "[Proxy Settings]\r\nProxyType=1\r\n"},
      {"keys removed", "[Proxy Settings]\nProxyType=1\nhttpProxy=x\n# keep\n", KdeProxy{},
       "[Proxy Settings]\n# keep\n"},
      {"a group this layer added goes with its blank line",
       "[General]\nA=1\n\n[Proxy Settings] \nProxyType=1\n", KdeProxy{}, "[General]\nA=1\n"},
      {"a file this layer made goes", "[Proxy Settings] \nProxyType=1\nNoProxyFor=localhost\n", KdeProxy{}, ""},
      {"a user's own group stays, empty", "[Proxy Settings]\nProxyType=1\n", KdeProxy{}, "[Proxy Settings]\n"},
      {"an unchanged file", "[Proxy Settings]\n ProxyType=0 \n", with([](auto& k) { k.type = "0"; }),
       "[Proxy Settings]\n ProxyType=0 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_kioslaverc(c.before, c.next), c.after) << c.name;
    // Reading the expected text, not the result, also checks the table itself: each `after` must
    // really hold the keys in `next`, including none at all.
    auto read = read_kioslaverc(c.after);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.next) << c.name << ": the rewrite reads back as asked";
  }
}

// Our keys written and taken away again give back every byte: the group
// the user had (even empty), the last line with or without its break.
TEST(Kioslaverc, KeysAddedAndRemovedGiveTheFileBack) {
  const KdeProxy ours = with([](auto& k) {
    k.type = "1";
    k.http = "http://127.0.0.1:7890";
  });
  // The differences lie mostly in the endings: no final break, a header as the very last text, or
  // a space or tab after it. These are the places where added lines need extra breaks that must
  // disappear again with them.
  const char* files[] = {
      "",
      "\n",
      "[A]\nb=1",
      "[A]\nb=1\n",
      "b=1",
      "[Proxy Settings]",
      "[Proxy Settings]\n",
      "[Proxy Settings]\n[A]\nb=1",
      "# mine\n[Proxy Settings]\n\n[A]\n",
      "[A]\nb=1\n\n[Proxy Settings]\n",
      "[Proxy Settings]\nA=1\n[Proxy Settings]",
      "[Proxy Settings]\nA=1\n[Proxy Settings] ",
      "[Proxy Settings]\t",
  };
  for (const std::string before : files) {
    // Only this text is handed to the second rewrite, so whatever is needed to tell added bytes
    // from the user's own must be contained in the file itself.
    const std::string connected = rewrite_kioslaverc(before, ours);
    auto read = read_kioslaverc(connected);
    ASSERT_TRUE(read) << before;
    EXPECT_EQ(*read, ours) << before;
    // The comparison is byte for byte, so a missing final line break has to be missing again, and
    // an empty file has to come back empty.
    EXPECT_EQ(rewrite_kioslaverc(connected, KdeProxy{}), before) << "from: " << before;
  }
}

}  // namespace
}  // namespace vellmora::platform
