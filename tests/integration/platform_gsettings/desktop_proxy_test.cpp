// The Internet Settings as a view over the desktop's own proxy settings
// (org.gnome.system.proxy): the mapping both ways, the proxy logic's refusal,
// capture, connect and disconnect over it, checked through the gsettings
// tool, and which store each environment chooses.
//
// Every test runs with GLib's keyfile backend in a private configuration
// folder, set before GLib reads the environment, so the machine's own
// settings are never touched.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/proxy.hpp"
#include "integration/platform_gsettings/desktop_tool.hpp"
#include "platform/internet_settings_gsettings.hpp"

namespace vellmora::platform {
namespace {

// Bytes go in least significant first, the layout of a little-endian DWORD, so dword(1) holds 1,
// 0, 0, 0. The big-endian flags in the tests below are written out by hand because this helper
// cannot make them.
RegistryValue dword(std::uint32_t v) {
  return {kRegDword,
          {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}
// Stores each UTF-16 unit low byte first, so U+4F8B becomes 8B 4F. No terminator is added: a text
// without its NUL carries a meaning of its own in the view, and callers must be able to build one.
RegistryValue text(std::uint32_t type, std::u16string_view units) {
  RegistryValue value{type, {}};
  for (char16_t u : units) {
    value.bytes.push_back(std::uint8_t(u & 0xFF));
    value.bytes.push_back(std::uint8_t(u >> 8));
  }
  // The view of the type is part of the value: the same units under kRegExpandSz are refused where
  // kRegSz is accepted.
  return value;
}
// A REG_SZ as the layer presents it: one terminating NUL.
RegistryValue sz(std::u16string_view units) {
  // The NUL is appended to an owned copy, so the byte count includes it: sz(u"") is two zero
  // bytes, not an empty value.
  std::u16string terminated(units);
  terminated.push_back(u'\0');
  return text(kRegSz, terminated);
}

// The baseline desktop. Its three servers differ on purpose: a full one, an empty one with port 0,
// and an IPv6 address without brackets. The "set" flags keep their defaults, and the expected
// texts below depend on those defaults meaning that the key is set.
DesktopProxy desktop_of(std::string mode, std::string url = "",
                        std::vector<std::string> ignore = {"localhost"}) {
  DesktopProxy desktop;
  desktop.mode = std::move(mode);
  desktop.autoconfig_url = std::move(url);
  desktop.http = {"proxy.corp", 3128};
  desktop.https = {"", 0};
  desktop.socks = {"::1", 1080};
  desktop.ignore_hosts = std::move(ignore);
  return desktop;
}

// The order here fixes the order of the values five() returns, so two results can be compared
// element by element.
constexpr const char* kFive[] = {"ProxyOverride", "ProxyEnable", "AutoConfigURL", "AutoDetect",
                                 "ProxyServer"};

// Checks the reading direction alone, on plain DesktopProxy values, with no GSettings store
// involved.
TEST(DesktopProxyView, PresentsTheDesktopAsFiveValues) {
  struct Case {
    const char* name;
    DesktopProxy desktop;
    std::uint32_t enable, detect;
    std::optional<RegistryValue> script;
  };
  // The mode decides which of the three switches shows. Mode "auto" is presented as a script when
  // there is a URL and as auto-detect when there is none. A URL kept under "none" or "manual" has
  // no effect on the desktop, so AutoConfigURL is absent there.
  const Case cases[] = {
      {"none", desktop_of("none"), 0, 0, std::nullopt},
      {"manual", desktop_of("manual"), 1, 0, std::nullopt},
      {"auto with a URL", desktop_of("auto", "http://wpad/p.pac"), 0, 0, sz(u"http://wpad/p.pac")},
      {"auto-detect", desktop_of("auto"), 0, 1, std::nullopt},
      {"a URL kept while off", desktop_of("none", "http://wpad/p.pac"), 0, 0, std::nullopt},
      {"a URL kept while manual", desktop_of("manual", "http://wpad/p.pac"), 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_proxy_value(c.desktop, "ProxyEnable"), dword(c.enable));
    EXPECT_EQ(desktop_proxy_value(c.desktop, "autodetect"), dword(c.detect)) << "names ignore case";
    EXPECT_EQ(desktop_proxy_value(c.desktop, "AutoConfigURL"), c.script);
    // The host may itself contain colons, so the last colon is the one before the port: "::1:1080"
    // is host "::1" and port 1080. The empty server is still written out, as ":0", to keep its two
    // keys apart from unset ones.
    EXPECT_EQ(desktop_proxy_value(c.desktop, "ProxyServer"),
              sz(u"http=proxy.corp:3128;https=:0;socks=::1:1080"));
    EXPECT_EQ(desktop_proxy_value(c.desktop, "ProxyOverride"), sz(u"localhost"));
    EXPECT_EQ(desktop_proxy_value(c.desktop, "Unrelated"), std::nullopt);
  }
  // An empty list and a list with empty entries must stay distinguishable: no entries give an
  // empty text, while "a", "" and "*.b" give "a;;*.b" with the empty entry between two separators.
  EXPECT_EQ(desktop_proxy_value(desktop_of("none", "", {}), "ProxyOverride"), sz(u""));
  EXPECT_EQ(desktop_proxy_value(desktop_of("none", "", {"a", "", "*.b"}), "ProxyOverride"),
            sz(u"a;;*.b"));
  EXPECT_EQ(desktop_proxy_value(desktop_of("none", "", {"\u4f8b.cn"}), "ProxyOverride"),
            sz(u"\u4f8b.cn"));

  // Keys that hold no value of the user's own have forms of their own.
  DesktopProxy fresh = desktop_of("auto", "", {"localhost"});
  // An unset mode changes the type of both flags to a big-endian DWORD. The number stays the same,
  // so auto-detect still reads as 1, now with its 1 in the last byte.
  fresh.mode_set = false;
  // An unset exceptions list shows the default entries but without the terminating NUL, which is
  // the sole difference from a list the user set to the same entries.
  fresh.ignore_hosts_set = false;
  // The last two fields are host_set and port_set. An unset host is written as "~" and an unset
  // port as nothing after the colon, so this server reads "https=~:" and the socks one, with just
  // its port unset, "socks=::1:".
  fresh.https = {"", 0, false, false};
  fresh.socks.port_set = false;
  EXPECT_EQ(desktop_proxy_value(fresh, "ProxyEnable"), (RegistryValue{kRegDwordBigEndian, {0, 0, 0, 0}}));
  EXPECT_EQ(desktop_proxy_value(fresh, "AutoDetect"), (RegistryValue{kRegDwordBigEndian, {0, 0, 0, 1}}));
  EXPECT_EQ(desktop_proxy_value(fresh, "ProxyOverride"), text(kRegSz, u"localhost"));
  EXPECT_EQ(desktop_proxy_value(fresh, "ProxyServer"), sz(u"http=proxy.corp:3128;https=~:;socks=::1:"));
}

// Checks the writing direction: each case applies one write or removal to a desktop and compares
// the whole resulting desktop, so a key changed by accident fails the case as surely as a missing
// change.
TEST(DesktopProxyView, WritesBackTheKeysTheNewViewDetermines) {
  struct Case {
    const char* name;
    DesktopProxy before;
    const char* value_name;
    std::optional<RegistryValue> value;  // nullopt: removed
    std::optional<DesktopProxy> after;   // nullopt: a failed write
  };
  // Takes the desktop by value, so the change is made to a copy and the shared constants below
  // stay as they are for the other cases.
  auto with = [](DesktopProxy d, auto change) {
    change(d);
    return d;
  };
  const DesktopProxy none = desktop_of("none");
  const DesktopProxy stale = desktop_of("none", "http://old/p.pac");
  const DesktopProxy script = desktop_of("auto", "http://wpad/p.pac");
  // Writes follow the view, not the raw keys. Setting AutoDetect to 1 on a desktop with a stored
  // URL must clear that URL, since mode "auto" with a URL would read back as a script with
  // AutoDetect 0. Removing AutoConfigURL while the mode is "none" changes nothing, as the view
  // already showed no script. Ports run from 0 to 65535, so 65535 is accepted and 65536 refused.
  const std::vector<Case> cases = {
      {"enable", none, "ProxyEnable", dword(1), desktop_of("manual")},
      {"enable keeps a URL it does not show", stale, "proxyenable", dword(1),
       desktop_of("manual", "http://old/p.pac")},
      {"disable back to off", desktop_of("manual", "http://old/p.pac"), "ProxyEnable", dword(0),
       stale},
      {"disable brings back no script it did not show",
       with(script, [](auto& d) { d.mode = "manual"; }), "ProxyEnable", dword(0),
       desktop_of("none", "http://wpad/p.pac")},
      {"auto-detect clears a URL that would hide it", stale, "AutoDetect", dword(1),
       desktop_of("auto")},
      {"auto-detect off", desktop_of("auto"), "AutoDetect", dword(0), none},
      {"a script URL", none, "AutoConfigURL", sz(u"http://wpad/p.pac"), script},
      {"an empty script URL", script, "AutoConfigURL", sz(u""), none},
      {"removing the script URL", script, "AutoConfigURL", std::nullopt, none},
      {"removing what the view does not show", stale, "AutoConfigURL", std::nullopt, stale},
      {"one server for all", none, "ProxyServer", sz(u"127.0.0.1:7890"),
       with(none,
            [](auto& d) {
              // A server without a protocol prefix applies to http, https and socks alike.
              d.http = d.https = d.socks = {"127.0.0.1", 7890};
            })},
      {"per protocol, the missing one cleared", none, "ProxyServer", sz(u"https=[::1]:1;http=h:2"),
       with(none,
            [](auto& d) {
              // The order of the protocols in the text does not matter, and the brackets stay part
              // of the host. Socks is not named, so its former "::1" and 1080 are cleared instead
              // of surviving next to the new servers.
              d.http = {"h", 2};
              d.https = {"[::1]", 1};
              d.socks = {"", 0};
            })},
      {"empty hosts keep their ports", none, "ProxyServer", sz(u"http=:8080;https=:0;socks=:65535"),
       with(none,
            [](auto& d) {
              d.http = {"", 8080};
              d.https = {"", 0};
              d.socks = {"", 65535};
            })},
      {"exceptions", none, "ProxyOverride", sz(u"a;;*.b;"),
       desktop_of("none", "", {"a", "", "*.b", ""})},
      {"no exceptions", none, "ProxyOverride", sz(u""), desktop_of("none", "", {})},
      {"without a terminator: not set", none, "ProxyOverride", text(kRegSz, u"x"),
       with(desktop_of("none", "", {"x"}), [](auto& d) { d.ignore_hosts_set = false; })},
      {"a big-endian flag: mode not set", desktop_of("manual"), "ProxyEnable",
       RegistryValue{kRegDwordBigEndian, {0, 0, 0, 0}},
       with(none, [](auto& d) { d.mode_set = false; })},
      {"a big-endian 1", none, "AutoDetect", RegistryValue{kRegDwordBigEndian, {0, 0, 0, 1}},
       with(desktop_of("auto"), [](auto& d) { d.mode_set = false; })},
      {"a server write leaves the mode unset", with(none, [](auto& d) { d.mode_set = false; }),
       "ProxyServer", sz(u"h:1"),
       with(none,
            [](auto& d) {
              // Writing the servers must not mark the mode as set, or restoring them would turn a
              // mode the user never chose into a stored one.
              d.mode_set = false;
              d.http = d.https = d.socks = {"h", 1};
            })},
      {"keys not set", none, "ProxyServer", sz(u"http=~:;https=h:;socks=~:2"),
       with(none,
            [](auto& d) {
              // The reverse of the presented forms: "~:" unsets both keys, "h:" sets the host and
              // unsets the port, and "~:2" unsets the host and sets the port.
              d.http = {"", 0, false, false};
              d.https = {"h", 0, true, false};
              d.socks = {"", 2, false, true};
            })},
      {"an empty entry", none, "ProxyServer", sz(u"http=;https=h:1;socks=h:1"), std::nullopt},
      {"removing an unrelated name", none, "Unrelated", std::nullopt, none},
      // What the view cannot represent.
      {"a binary flag", none, "ProxyEnable", RegistryValue{kRegBinary, {1, 0, 0, 0}}, std::nullopt},
      {"a flag of 2", none, "ProxyEnable", dword(2), std::nullopt},
      {"a short DWORD", none, "AutoDetect", RegistryValue{kRegDword, {1}}, std::nullopt},
      {"an expandable text", none, "ProxyServer", text(kRegExpandSz, u"h:1\0"), std::nullopt},
      {"a text of odd length", none, "ProxyOverride", RegistryValue{kRegSz, {'a', 0, 'b'}},
       std::nullopt},
      {"a lone surrogate", none, "AutoConfigURL", text(kRegSz, u"\xD800\0"), std::nullopt},
      {"an inner NUL", none, "ProxyOverride", text(kRegSz, std::u16string_view(u"a\0b\0", 4)),
       std::nullopt},
      {"no port", none, "ProxyServer", sz(u"proxy.corp"), std::nullopt},
      {"a port too large", none, "ProxyServer", sz(u"h:65536"), std::nullopt},
      {"a port with a sign", none, "ProxyServer", sz(u"h:+1"), std::nullopt},
      {"ftp is not kept", none, "ProxyServer", sz(u"http=h:1;ftp=h:2"), std::nullopt},
      {"a protocol twice", none, "ProxyServer", sz(u"http=h:1;http=h:2"), std::nullopt},
      {"a trailing separator", none, "ProxyServer", sz(u"http=h:1;"), std::nullopt},
      {"an empty server", none, "ProxyServer", sz(u""), std::nullopt},
      {"removing a value that is always there", none, "ProxyEnable", std::nullopt, std::nullopt},
      {"an unrelated value", none, "Unrelated", dword(1), std::nullopt},
  };
  for (const auto& c : cases) {
    // Computes the new desktop from the old one without touching a store; a value that cannot be
    // represented comes back as an error.
    auto after = desktop_proxy_after(c.before, c.value_name, c.value);
    if (!c.after) {
      EXPECT_FALSE(after) << c.name << ": must be a failed write";
      continue;
    }
    // Must be an ASSERT, because the next line dereferences the result. It ends the whole test, so
    // later cases do not run after such a failure.
    ASSERT_TRUE(after) << c.name << ": " << after.error().detail;
    EXPECT_EQ(*after, *c.after) << c.name;
  }
}

// Each test gets a fresh data folder and layer, but the keyfile belongs to the whole test process
// and has to be cleared between tests.
class DesktopLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a keyfile no key is set, so a test starts from the schema defaults and not from what
    // the previous test left.
    fs::remove(private_desktop().keyfile());
    fs::create_directories(data_.path());
  }
  // A desktop state written by the gsettings tool, as the user's settings
  // panel would.
  void seed(std::initializer_list<std::array<std::string_view, 3>> keys) {
    // The tool prints nothing on success, so output of any kind counts as a failure. An ASSERT
    // inside a helper returns from the helper alone: the calling test records the failure but
    // carries on.
    for (const auto& [schema, key, value] : keys)
      ASSERT_EQ(gsettings({"set", schema, key, value}), "");
  }
  // Reads the five values through the layer, keeping type and bytes. A failed read is stored as
  // nullopt, like an absent value, but the EXPECT has already failed the test by then. If opening
  // fails the result is empty.
  std::vector<std::optional<RegistryValue>> five() {
    std::vector<std::optional<RegistryValue>> values;
    auto key = layer_.open();
    EXPECT_TRUE(key);
    if (!key) return values;
    for (const char* name : kFive) {
      auto value = (*key)->query(name);
      EXPECT_TRUE(value) << name;
      values.push_back(value ? *value : std::nullopt);
    }
    return values;
  }
  // The recovery file exists from a successful connect until the restore, so its presence tells
  // whether a connection still has something to give back.
  bool record_left() const { return fs::exists(data_.path() / engine::kRecoveryFileName); }
  // From the desktop state `keys` alone, a connect is refused with
  // `message` and changes nothing.
  void expect_connect_refused(std::initializer_list<std::array<std::string_view, 3>> keys,
                              std::string_view message) {
    // Clears the keyfile itself, because callers use this in a loop and SetUp runs once per test,
    // not once per case.
    fs::remove(private_desktop().keyfile());
    seed(keys);
    // Taken after seeding and before the connect, so the later comparison shows what the connect
    // alone did.
    const std::string before = everything();
    auto connected = engine::set_system_proxy(data_.path(), 7890, layer_);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), message);
    EXPECT_EQ(everything(), before) << "a refused connect changed the desktop";
    EXPECT_FALSE(record_left());
  }

  test_support::TempDir data_{"vellmora-gsettings-data"};
  // Names the store directly instead of choosing it from the environment, so these tests do not
  // depend on the choice that StoreChoice checks.
  GSettingsInternetSettings layer_{InternetSettingsStore::desktop_keyfile};
};

// The mode, script URL and exceptions sit in the parent schema, while each protocol has a child
// schema with its own host and port.
constexpr std::string_view kProxy = "org.gnome.system.proxy";
constexpr std::string_view kHttp = "org.gnome.system.proxy.http";
constexpr std::string_view kHttps = "org.gnome.system.proxy.https";
constexpr std::string_view kSocks = "org.gnome.system.proxy.socks";

// Stored settings alone are no obstacle: the connect test below accepts a proxy and a script URL
// kept under mode "none". What is refused here is a mode that makes them active.
TEST_F(DesktopLayer, RefusesWhileTheUsersOwnProxyOrScriptIsOn) {
  struct Case {
    const char* name;
    // An initializer_list does not own its elements. It works here because the braces of the local
    // array below keep the elements alive as long as the array; copying these cases into a vector
    // would leave the lists dangling. The cases held in a vector above own their data.
    std::initializer_list<std::array<std::string_view, 3>> keys;
  };
  const Case cases[] = {
      {"a manual proxy",
       {{kProxy, "mode", "'manual'"}, {kHttp, "host", "'proxy.corp'"}, {kHttp, "port", "3128"}}},
      {"a script URL",
       {{kProxy, "mode", "'auto'"}, {kProxy, "autoconfig-url", "'http://wpad/p.pac'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_connect_refused(c.keys, "请先关闭其他系统代理或自动代理，再连接维尔莫拉");
  }
}

// A presentation is exact when writing it back gives the same keys. A ';' inside a host or
// exception would be read as a separator, and a host "~h" would collide with the mark for an unset
// host. One empty exception joins to an empty text, which reads back as no exceptions, whereas "",
// "a", "" joins to ";a;" and splits into the same three entries.
TEST(DesktopProxyView, PresentsExactlyOnlyWhatReadsBackTheSame) {
  auto with = [](auto change) {
    DesktopProxy d = desktop_of("none");
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    DesktopProxy desktop;
    const char* value_name;
    bool exact;
  };
  const Case cases[] = {
      {"plain", desktop_of("none"), "ProxyServer", true},
      {"a host with '=' and ':'", with([](auto& d) { d.http.host = "a=b:c"; }), "ProxyServer",
       true},
      {"an http host with ';'", with([](auto& d) { d.http.host = "a;b"; }), "ProxyServer", false},
      {"an https host with ';'", with([](auto& d) { d.https.host = ";"; }), "proxyserver", false},
      {"a socks host with ';'", with([](auto& d) { d.socks.host = "s;"; }), "ProxyServer", false},
      {"a host of its own beginning with '~'", with([](auto& d) { d.http.host = "~h"; }), "ProxyServer",
       false},
      {"a host not set", with([](auto& d) { d.http.host_set = false; }), "ProxyServer", true},
      {"a host with ';' does not touch the exceptions", with([](auto& d) { d.socks.host = "s;"; }),
       "ProxyOverride", true},
      {"empty exceptions among others", desktop_of("none", "", {"", "a", ""}), "ProxyOverride",
       true},
      {"no exceptions", desktop_of("none", "", {}), "ProxyOverride", true},
      {"one empty exception", desktop_of("none", "", {""}), "ProxyOverride", false},
      {"an exception with ';'", desktop_of("none", "", {"a;b", "c"}), "ProxyOverride", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_proxy_presents_exactly(c.desktop, c.value_name), c.exact) << c.name;
    // An inexact value has no round trip to check, so these cases end with the answer itself.
    if (!c.exact) continue;
    // What is presented exactly is what a write of it gives back.
    auto value = desktop_proxy_value(c.desktop, c.value_name);
    // Written over the plain desktop, not the case's own, so a match has to come from the written
    // value and not from keys that were already there.
    auto back = desktop_proxy_after(desktop_of("none"), c.value_name, value);
    ASSERT_TRUE(back) << c.name;
    // Compares the one value under test, since the other keys of the result come from the plain
    // desktop.
    EXPECT_EQ(desktop_proxy_value(*back, c.value_name), value) << c.name;
  }
}

// The mode is left unset in these cases, so the refusal must come from the host or exception and
// not from an active proxy.
TEST_F(DesktopLayer, RefusesADesktopTheViewWouldNotGiveBackExactly) {
  struct Case {
    const char* name;
    std::initializer_list<std::array<std::string_view, 3>> keys;
  };
  const Case cases[] = {
      {"an http host with ';'", {{kHttp, "host", "'a;b.example'"}, {kHttp, "port", "3128"}}},
      {"an https host with ';'", {{kHttps, "host", "'s;'"}}},
      {"a socks host with ';'", {{kSocks, "host", "';'"}, {kSocks, "port", "1080"}}},
      {"an exception with ';'", {{kProxy, "ignore-hosts", "['a;b', 'c']"}}},
      {"one empty exception", {{kProxy, "ignore-hosts", "['']"}}},
  };
  // The names with ';' are stored without trouble by the desktop itself; the limit lies in the
  // view's text form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_connect_refused(
        c.keys,
        "系统代理设置中的主机或例外含有无法原样保存的内容（如分号），请先在系统代理设置中修改");
  }
}

TEST_F(DesktopLayer, WhatTheUserSetSinceStandsEvenWhereTheViewCannotShowIt) {
  // A host and port with no mode set do not count as an active proxy, so the connect below
  // succeeds.
  seed({{kHttp, "host", "'proxy.corp'"}, {kHttp, "port", "3128"}});
  ASSERT_TRUE(engine::set_system_proxy(data_.path(), 7890, layer_));
  // These edits come after the connect and replace values it wrote, with contents that the view
  // cannot present exactly.
  seed({{kHttps, "host", "'a;b'"}, {kProxy, "ignore-hosts", "['x;y']"}});
  const std::string edited = everything();
  auto restored = engine::restore_system_proxy(data_.path(), layer_);
  ASSERT_TRUE(restored) << restored.error();
  // Restoring reports success yet leaves the edited desktop untouched, and the recovery record is
  // still removed, so no later restore tries again.
  EXPECT_EQ(everything(), edited);
  EXPECT_FALSE(record_left());
}

// Walks one full connection per case and compares the state before and after both through the view
// and through the gsettings tool.
TEST_F(DesktopLayer, ConnectPointsTheDesktopAtTheCoreAndDisconnectGivesItBack) {
  struct Case {
    const char* name;
    std::initializer_list<std::array<std::string_view, 3>> keys;
    std::string_view ignore_while_connected;
  };
  const Case cases[] = {
      {"never set", {}, "['localhost', '127.0.0.0/8', '::1', '127.0.0.1']"},
      {"auto-detect",
       {{kProxy, "mode", "'auto'"}},
       "['localhost', '127.0.0.0/8', '::1', '127.0.0.1']"},
      {"off, with the user's own proxy and script kept",
       {{kProxy, "mode", "'none'"},
        {kProxy, "autoconfig-url", "'http://wpad/p.pac'"},
        {kProxy, "ignore-hosts", "['*.corp', '', '\u4f8b.cn']"},
        {kProxy, "use-same-proxy", "false"},
        {kHttp, "host", "'proxy.corp'"},
        {kHttp, "port", "3128"},
        {kHttp, "use-authentication", "true"},
        {kHttp, "authentication-user", "'me'"},
        {kHttps, "host", "'secure.corp'"},
        {kSocks, "port", "1080"},
        {"org.gnome.system.proxy.ftp", "host", "'ftp.corp'"}},
       "['*.corp', '', '\u4f8b.cn', 'localhost', '127.0.0.1', '::1']"},
      {"empty exceptions and hosts with '=' and ':'",
       {{kProxy, "ignore-hosts", "['', '*.corp', '']"},
        {kHttp, "host", "'a=b'"},
        {kHttp, "port", "1"},
        {kHttps, "host", "'::1'"},
        {kHttps, "port", "2"}},
       // A list that ends in ';' takes the loopback entries without another.
       "['', '*.corp', 'localhost', '127.0.0.1', '::1']"},
      {"no exceptions at all",
       {{kProxy, "ignore-hosts", "@as []"}},
       "['localhost', '127.0.0.1', '::1']"},
      {"keys set to their defaults stay set",
       {{kProxy, "mode", "'none'"},
        {kProxy, "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
        {kHttps, "host", "''"},
        {kHttps, "port", "0"}},
       "['localhost', '127.0.0.0/8', '::1', '127.0.0.1']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys left by the previous case would otherwise count as set in this one.
    fs::remove(private_desktop().keyfile());
    seed(c.keys);
    const std::string before = everything();
    // Taken before the connect, since afterwards the same reads show the core's address.
    const auto values = five();

    auto connected = engine::set_system_proxy(data_.path(), 7890, layer_);
    ASSERT_TRUE(connected) << connected.error();
    // What every program that follows the desktop now sees.
    EXPECT_EQ(get(kProxy, "mode"), "'manual'");
    // The three protocols must all lead to the core, or programs using the one left out would go
    // around it.
    for (auto schema : {kHttp, kHttps, kSocks}) {
      EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
      EXPECT_EQ(get(schema, "port"), "7890") << schema;
    }
    // Only entries GLib's own resolver parses: it refuses "[::1]" without a port.
    EXPECT_EQ(get(kProxy, "ignore-hosts"), c.ignore_while_connected);
    EXPECT_TRUE(record_left());

    auto restored = engine::restore_system_proxy(data_.path(), layer_);
    ASSERT_TRUE(restored) << restored.error();
    // The type matters as much as the bytes: an unset mode and a mode set to 'none' both give four
    // zero bytes for ProxyEnable and differ only in being big-endian or not.
    EXPECT_EQ(five(), values) << "the five values are not byte- and type-identical";
    // Looks past the view to the keys themselves, so a stored URL that the view hides under mode
    // "none" is covered too.
    EXPECT_EQ(everything(), before)
        << "the desktop's keys are not what they were, or not set as they were";
    EXPECT_FALSE(record_left());
  }
}

TEST_F(DesktopLayer, EveryOperationSeesWhatAnotherProcessWrote) {
  // The key stays open through the whole test while the gsettings tool writes from other
  // processes, so a value cached when opening would show up as a stale read.
  auto key = layer_.open();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->query("ProxyEnable").value(), (RegistryValue{kRegDwordBigEndian, {0, 0, 0, 0}}))
      << "a mode never set";
  seed({{kProxy, "mode", "'manual'"}});
  EXPECT_EQ((*key)->query("ProxyEnable").value(), dword(1));
  // A write changes only what it must: the other process's host stays.
  seed({{kHttp, "host", "'elsewhere'"}});
  // The write has to start from the current desktop: working from the state seen at opening would
  // put back the old http host.
  ASSERT_TRUE((*key)->set("ProxyEnable", dword(0)));
  EXPECT_EQ(get(kProxy, "mode"), "'none'");
  EXPECT_EQ(get(kHttp, "host"), "'elsewhere'");
}

TEST_F(DesktopLayer, OpeningAndReadingCreateNothing) {
  auto key = layer_.open();
  ASSERT_TRUE(key);
  // SetUp removed the file, so its presence here could come only from opening the layer.
  EXPECT_FALSE(fs::exists(private_desktop().keyfile())) << "opening or reading must not create";
  ASSERT_TRUE((*key)->query("ProxyServer"));
  EXPECT_FALSE(fs::exists(private_desktop().keyfile()));
}

// The probe run in the given environment, otherwise this one.
std::string choice_in(std::initializer_list<std::pair<const char*, const char*>> changes) {
  // Kept apart because env takes its -u options before the assignments, whatever order the caller
  // lists them in. A null value means the variable is removed, which differs from setting it to an
  // empty text.
  std::string unset, set;
  for (const auto& [name, value] : changes) {
    if (value)
      set += " " + shell_word(std::string(name) + "=" + value);
    else
      unset += " -u " + shell_word(name);
  }
  // For KDE with a null GSETTINGS_BACKEND this gives env, then -u GSETTINGS_BACKEND, then
  // XDG_CURRENT_DESKTOP=KDE, then the probe. Variables not named pass through from this process,
  // including its private keyfile setup.
  std::string command = "env" + unset + set;
  command += " " + shell_word(VELLMORA_GSETTINGS_PROBE);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  // Drops the line end the probe may print, so the result compares equal to a bare store name.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(StoreChoice, FollowsTheEnvironment) {
  // With no backend named, GLib falls back to dconf if its module is installed, so the expected
  // answers for the default backend depend on this machine.
  const bool has_dconf = fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so");
  // Serves as the data folder in the cases without a schema: GLib searches it and finds none.
  test_support::TempDir empty("vellmora-no-schemas");
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string want;
  };
  // A Plasma session gives "kde", joined by a GSettings store when one is usable. Elsewhere that
  // store stands alone, and "file" is the fallback. The memory and null backends share nothing
  // between processes, so they count as no store at all, as does a missing schema.
  const Case cases[] = {
      {"keyfile named", {{"GSETTINGS_BACKEND", "keyfile"}}, "keyfile"},
      {"a Plasma session that keeps GSettings too", {{"XDG_CURRENT_DESKTOP", "KDE"}}, "kde+keyfile"},
      {"a Plasma session on the desktop's default backend",
       {{"XDG_CURRENT_DESKTOP", "KDE"}, {"GSETTINGS_BACKEND", nullptr}},
       has_dconf ? "kde+dconf" : "kde"},
      {"a Plasma session whose GSettings no other program sees",
       {{"XDG_CURRENT_DESKTOP", "KDE"}, {"GSETTINGS_BACKEND", "memory"}}, "kde"},
      {"a Plasma session without the schema",
       {{"XDG_CURRENT_DESKTOP", "KDE"},
        {"XDG_DATA_DIRS", empty.path().c_str()},
        {"GSETTINGS_SCHEMA_DIR", nullptr},
        {"XDG_DATA_HOME", empty.path().c_str()}},
       "kde"},
      {"a session that is not Plasma", {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "keyfile"},
      {"memory keeps nothing for the other process", {{"GSETTINGS_BACKEND", "memory"}}, "file"},
      {"null", {{"GSETTINGS_BACKEND", "null"}}, "file"},
      {"an unknown backend", {{"GSETTINGS_BACKEND", "no-such-backend"}}, "file"},
      {"the desktop's default", {{"GSETTINGS_BACKEND", nullptr}}, has_dconf ? "dconf" : "file"},
      {"no schema installed",
       {{"GSETTINGS_BACKEND", "keyfile"},
        {"XDG_DATA_DIRS", empty.path().c_str()},
        {"GSETTINGS_SCHEMA_DIR", nullptr},
        {"XDG_DATA_HOME", empty.path().c_str()}},
       "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(choice_in(c.env), c.want) << c.name;
  // This process and a child in the same environment choose alike.
  EXPECT_EQ(internet_settings_store_name(choose_internet_settings_store()), choice_in({}));
  // Pins the actual answer; the comparison above would also pass if both processes agreed on a
  // wrong store.
  EXPECT_EQ(choice_in({}), "keyfile");
}

}  // namespace
}  // namespace vellmora::platform
