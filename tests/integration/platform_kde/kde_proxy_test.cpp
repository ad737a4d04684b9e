// KDE Plasma's system proxy (the user's kioslaverc) as the Internet
// Settings: connect and disconnect give the file back byte for byte, what
// is written is read back by readers we did not write (KDE's kreadconfig5,
// libproxy's KConfig module through its `proxy` tool), the
// refusals change nothing, running KDE programs are told to re-read, and a
// KDE session chooses this store.
//
// Each test works in a private configuration folder (XDG_CONFIG_HOME and
// HOME of its own) under a private session bus; nothing reaches the
// machine's own settings.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/proxy.hpp"
#include "integration/platform_gsettings/stored_keys.hpp"
#include "platform/internet_settings_kde.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::platform {
namespace {

namespace fs = std::filesystem;
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A command's standard output without its last line break.
std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A Plasma session of its own: its configuration folder, home and desktop.
class KdeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config());
    fs::create_directories(home_.path() / "home");
    fs::create_directories(data());
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    ::setenv("HOME", (home_.path() / "home").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    ::setenv("KDE_FULL_SESSION", "true", 1);
    ::setenv("KDE_SESSION_VERSION", "5", 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }

  // Where KDE's own programs look (XDG_CONFIG_HOME) and where Chromium
  // looks (HOME/.config, XDG_CONFIG_HOME unread) are one folder, as in a
  // Plasma session that leaves XDG_CONFIG_HOME at its default.
  fs::path config() const { return home_.path() / "home" / ".config"; }
  fs::path data() const { return home_.path() / "data"; }
  fs::path file() const { return config() / "kioslaverc"; }
  std::optional<std::string> contents() const {
    if (!fs::exists(file())) return std::nullopt;
    return slurp(file());
  }
  void seed(const std::optional<std::string>& text) {
    fs::remove(file());
    if (text) spit(file(), *text);
  }
  bool record_left() const { return fs::exists(data() / engine::kRecoveryFileName); }

  // KDE's own reader of the file.
  std::string kread(std::string_view key) const {
    return run("kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key " + shell_word(key));
  }
  // libproxy's answer for a web address, through its KConfig module.
  std::string libproxy(std::string_view url) const {
    return run("echo " + shell_word(url) + " | proxy");
  }

  vellmora::test_support::TempDir home_{"vellmora-kde"};
  KioslavercInternetSettings store_{file(), data() / "kioslaverc.lock"};
};

constexpr std::uint16_t kPort = 7890;

TEST_F(KdeSession, ConnectPointsKdeAtTheCoreAndDisconnectGivesTheFileBack) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string no_proxy_while_connected;
    bool off_before = true;  // libproxy answers direct:// before and after
  };
  const Case cases[] = {
      {"no kioslaverc at all", std::nullopt, "localhost,127.0.0.1,::1"},
      {"as Plasma writes it",
       "[$Version]\nupdate_info=kioslave.upd:kioslave-5.28\n\n[Proxy Settings]\nNoProxyFor=\n"
       "Proxy Config Script=\nProxyType=0\nReversedException=false\nftpProxy=\nhttpProxy=\n"
       "httpsProxy=\nsocksProxy=\n",
       "localhost,127.0.0.1,::1"},
      {"the user's exceptions and own proxy, off",
       "[Proxy Settings]\nNoProxyFor=*.corp,localhost\nProxyType=0\n"
       "httpProxy=http://proxy.corp 3128\nhttpsProxy=http://proxy.corp 3128\n"
       "socksProxy=socks5://10.0.0.1 1080\n",
       "*.corp,localhost,127.0.0.1,::1"},
      {"auto-detect", "[Proxy Settings]\nProxyType=3\n", "localhost,127.0.0.1,::1", false},
      {"unusual but valid: comments, spacing, the group twice, no final line break",
       "# mine\n[General]\nProxyType=1\n\n[Proxy Settings]\n# the office\n  httpProxy = http://h 1  \n"
       "Proxy Config Script=http://wpad/p.pac\n[Other]\nA=1\n[Proxy Settings]\nProxyType=0\n"
       "NoProxyFor=a, b",
       "a, b,localhost,127.0.0.1,::1"},
  };
  const std::string ours = "http://127.0.0.1:" + std::to_string(kPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.file);
    if (c.off_before) {
      EXPECT_EQ(libproxy("http://example.test/"), "direct://");
    }

    auto connected = engine::set_system_proxy(data(), kPort, store_);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(record_left());
    EXPECT_EQ(kread("ProxyType"), "1");
    EXPECT_EQ(kread("httpProxy"), ours);
    EXPECT_EQ(kread("httpsProxy"), ours);
    EXPECT_EQ(kread("socksProxy"), "socks://127.0.0.1:" + std::to_string(kPort));
    EXPECT_EQ(kread("NoProxyFor"), c.no_proxy_while_connected);
    EXPECT_EQ(libproxy("http://example.test/"), ours);

    auto restored = engine::restore_system_proxy(data(), store_);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(contents(), c.file) << "kioslaverc is not what it was, byte for byte";
    EXPECT_FALSE(record_left());
    if (c.off_before) {
      EXPECT_EQ(libproxy("http://example.test/"), "direct://");
    }
    for (const auto& entry : fs::directory_iterator(config()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kioslaverc"))
          << "a temporary file was left: " << entry.path();
  }
}

TEST_F(KdeSession, RefusesWhatItMayNotTakeOverOrCouldNotGiveBack) {
  constexpr std::string_view kOther = "请先关闭其他系统代理或自动代理，再连接维尔莫拉";
  constexpr std::string_view kNotKeepable =
      "系统代理设置中的主机或例外含有无法原样保存的内容（如分号），请先在系统代理设置中修改";
  struct Case {
    const char* name;
    std::string file;
    std::string_view message;
  };
  const Case cases[] = {
      {"the user's manual proxy", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n", kOther},
      {"a proxy from the environment", "[Proxy Settings]\nProxyType=4\nhttpProxy=http_proxy\n", kOther},
      {"a script", "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n", kOther},
      {"a script type without a script", "[Proxy Settings]\nProxyType=2\n", kNotKeepable},
      {"reversed exceptions", "[Proxy Settings]\nNoProxyFor=only.corp\nReversedException=true\n", kNotKeepable},
      {"a proxy with ';'", "[Proxy Settings]\nhttpProxy=http://a;b 1\n", kNotKeepable},
      {"a key twice", "[Proxy Settings]\nProxyType=0\nProxyType=0\n", kNotKeepable},
      // Values a kioslaverc line could not be given back with: refused before
      // anything is written, not found out by the disconnect.
      {"a control character in the user's own proxy, off",
       "[Proxy Settings]\nProxyType=0\nhttpProxy=http://proxy.corp:3128\x01\n", kNotKeepable},
      {"a NUL in the exceptions", std::string("[Proxy Settings]\nNoProxyFor=a\0b\n", 32), kNotKeepable},
      {"exceptions that are not UTF-8", "[Proxy Settings]\nNoProxyFor=caf\xE9.example\n", kNotKeepable},
      {"a DEL in the user's own https proxy",
       "[Proxy Settings]\nProxyType=0\nhttpsProxy=http://h\x7F 1\n", kNotKeepable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.file);
    auto connected = engine::set_system_proxy(data(), kPort, store_);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.message);
    EXPECT_EQ(contents(), c.file) << "a refused connect changed the file";
    EXPECT_FALSE(record_left());
  }
}

// The file is given back as the user had it, not only its bytes: a link
// of a dotfiles setup stays a link (its target written), a file of another
// owner keeps owner and mode, and a file with another name is refused
// before anything is written (a rename would part the names).
TEST_F(KdeSession, TheFileItselfStaysWhatItWas) {
  const std::string user_file = "[Proxy Settings]\nNoProxyFor=*.corp\nProxyType=0\n";
  const fs::path dotfiles = home_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  auto connect_and_disconnect = [&] {
    auto connected = engine::set_system_proxy(data(), kPort, store_);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(kread("httpProxy"), "http://127.0.0.1:" + std::to_string(kPort));
    auto restored = engine::restore_system_proxy(data(), store_);
    ASSERT_TRUE(restored) << restored.error();
  };

  {
    SCOPED_TRACE("a link into the user's dotfiles");
    seed(std::nullopt);
    spit(dotfiles / "kioslaverc", user_file);
    fs::create_symlink(fs::path("..") / ".." / "dotfiles" / "kioslaverc", file());
    connect_and_disconnect();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(slurp(dotfiles / "kioslaverc"), user_file);
  }
  {
    SCOPED_TRACE("a link whose target is not there yet");
    fs::remove(file());
    fs::remove(dotfiles / "kioslaverc");
    fs::create_symlink(dotfiles / "kioslaverc", file());
    connect_and_disconnect();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_FALSE(fs::exists(dotfiles / "kioslaverc"));
    fs::remove(file());
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("a file of another owner and group, with its own mode");
    seed(user_file);
    ASSERT_EQ(::chown(file().c_str(), 4242, 4343), 0);
    fs::permissions(file(), fs::perms(0640));
    connect_and_disconnect();
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_EQ(info.st_gid, 4343u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(contents(), user_file);
  }
  {
    SCOPED_TRACE("a file with another name");
    seed(user_file);
    fs::create_hard_link(file(), dotfiles / "other-name");
    auto connected = engine::set_system_proxy(data(), kPort, store_);
    EXPECT_FALSE(connected);
    EXPECT_EQ(contents(), user_file);
    EXPECT_EQ(slurp(dotfiles / "other-name"), user_file);
    EXPECT_EQ(fs::hard_link_count(file()), 2u);
    EXPECT_FALSE(record_left());
    fs::remove(dotfiles / "other-name");
  }
}

// A KDE program that saves the file between our read and our rename keeps
// its save: the change is made again on what it wrote.
TEST_F(KdeSession, ASaveByKdeBetweenOurReadAndRenameIsKept) {
  seed("[Proxy Settings]\nProxyType=0\n");
  const std::string kde_group = "[KDE Save]\nSaved=1\n";
  int renames = 0;
  store_.before_each_rename([&] {
    // The first of our renames meets a save of KDE's.
    if (++renames == 1) spit(file(), slurp(file()) + kde_group);
  });
  auto connected = engine::set_system_proxy(data(), kPort, store_);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_NE(slurp(file()).find(kde_group), std::string::npos) << "KDE's save was lost";
  EXPECT_EQ(kread("ProxyType"), "1");
  EXPECT_EQ(kread("httpProxy"), "http://127.0.0.1:" + std::to_string(kPort));
  store_.before_each_rename(nullptr);
  ASSERT_TRUE(engine::restore_system_proxy(data(), store_));
  EXPECT_EQ(contents(), "[Proxy Settings]\nProxyType=0\n" + kde_group);
}

// A kioslaverc far larger than KDE ever writes is refused at once as
// unreadable, and left as it is.
TEST_F(KdeSession, AFileNoKdeWritesIsRefusedUnread) {
  std::string huge = "[Proxy Settings]\nProxyType=0\n";
  while (huge.size() < (2u << 20)) huge += "# padding padding padding padding padding padding\n";
  seed(huge);
  auto connected = engine::set_system_proxy(data(), kPort, store_);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "无法读取 Windows 代理设置");
  EXPECT_EQ(contents(), huge);
  EXPECT_FALSE(record_left());
}

// Running KDE programs hear of each change the way KDE's settings module
// tells them.
TEST_F(KdeSession, ConnectAndDisconnectTellKdeProgramsToReRead) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus) << "the test runs under its own session bus";
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  int heard = 0;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer count) {
        if (g_variant_is_of_type(args, G_VARIANT_TYPE("(s)"))) ++*static_cast<int*>(count);
      },
      &heard, nullptr);
  auto wait_for = [&](int count) {
    // The signal arrives on this context; a bound only against a hang.
    const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (heard < count && g_get_monotonic_time() < end) g_main_context_iteration(context, TRUE);
  };

  seed(std::nullopt);
  ASSERT_TRUE(engine::set_system_proxy(data(), kPort, store_));
  wait_for(1);
  EXPECT_EQ(heard, 1) << "connecting";
  ASSERT_TRUE(engine::restore_system_proxy(data(), store_));
  wait_for(2);
  EXPECT_EQ(heard, 2) << "disconnecting";

  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// A Plasma session that also keeps GSettings other programs read: both are
// pointed at the core under one record and both are given back, kioslaverc
// byte for byte and the GSettings keys exactly (GLib's keyfile backend in
// the private folder, as GSETTINGS_BACKEND=keyfile chooses).
class KdeWithGSettings : public KdeSession {
 protected:
  void SetUp() override {
    KdeSession::SetUp();
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  fs::path keyfile() const { return config() / "glib-2.0" / "settings" / "keyfile"; }
  std::string keys() const { return vellmora::testing::stored_keys(keyfile()); }
  std::string gsettings(std::string_view schema, std::string_view key) const {
    return run("gsettings get " + shell_word(schema) + " " + shell_word(key));
  }
  void seed_keys(std::string_view text) {
    fs::remove(keyfile());
    if (text.empty()) return;
    fs::create_directories(keyfile().parent_path());
    spit(keyfile(), text);
  }

  KdeAndGSettingsInternetSettings both_{
      std::make_unique<KioslavercInternetSettings>(file(), data() / "kioslaverc.lock"),
      std::make_unique<GSettingsInternetSettings>(keyfile())};
};

constexpr std::string_view kAsPlasmaWritesIt =
    "[$Version]\nupdate_info=kioslave.upd:kioslave-5.28\n\n[Proxy Settings]\nNoProxyFor=\n"
    "Proxy Config Script=\nProxyType=0\nReversedException=false\nftpProxy=\nhttpProxy=\n"
    "httpsProxy=\nsocksProxy=\n";
constexpr std::string_view kUsersGSettings =
    "[system/proxy]\nmode='none'\nignore-hosts=['*.corp', 'localhost']\n\n"
    "[system/proxy/http]\nhost='proxy.corp'\nport=3128\n";

TEST_F(KdeWithGSettings, ConnectSetsBothAndDisconnectPutsBothBack) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string keys;
  };
  const Case cases[] = {
      {"both as the desktop comes", std::string(kAsPlasmaWritesIt), ""},
      {"a user's exceptions in each",
       "[Proxy Settings]\nNoProxyFor=*.corp,localhost\nProxyType=0\n", std::string(kUsersGSettings)},
  };
  const std::string port = std::to_string(kPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.file);
    seed_keys(c.keys);
    const std::string keys_before = keys();

    auto connected = engine::set_system_proxy(data(), kPort, both_);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(kread("ProxyType"), "1");
    EXPECT_EQ(kread("httpProxy"), "http://127.0.0.1:" + port);
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.socks", "port"), port);
    EXPECT_NE(gsettings("org.gnome.system.proxy", "ignore-hosts").find("'127.0.0.1'"), std::string::npos);
    const std::string record = slurp(data() / engine::kRecoveryFileName);
    EXPECT_NE(record.find("\"second_original\":{"), std::string::npos) << record;

    auto restored = engine::restore_system_proxy(data(), both_);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(contents(), c.file) << "kioslaverc is not what it was, byte for byte";
    EXPECT_EQ(keys(), keys_before) << "the GSettings keys are not what they were";
    EXPECT_FALSE(record_left());
  }
}

TEST_F(KdeWithGSettings, ARefusalOfEitherChangesNeither) {
  constexpr std::string_view kOther = "请先关闭其他系统代理或自动代理，再连接维尔莫拉";
  constexpr std::string_view kNotKeepable =
      "系统代理设置中的主机或例外含有无法原样保存的内容（如分号），请先在系统代理设置中修改";
  struct Case {
    const char* name;
    std::string file, keys;
    std::string_view message;
  };
  const Case cases[] = {
      {"a manual proxy in kioslaverc", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://p 1\n", "", kOther},
      {"reversed exceptions in kioslaverc", "[Proxy Settings]\nReversedException=true\n", "", kNotKeepable},
      {"a manual proxy in GSettings", std::string(kAsPlasmaWritesIt), "[system/proxy]\nmode='manual'\n", kOther},
      {"a script in GSettings", std::string(kAsPlasmaWritesIt),
       "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/p.pac'\n", kOther},
      {"an exception GSettings cannot give back", std::string(kAsPlasmaWritesIt),
       "[system/proxy]\nignore-hosts=['a;b']\n", kNotKeepable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.file);
    seed_keys(c.keys);
    const std::string keys_before = keys();
    auto connected = engine::set_system_proxy(data(), kPort, both_);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.message);
    EXPECT_EQ(contents(), c.file) << "a refused connect changed kioslaverc";
    EXPECT_EQ(keys(), keys_before) << "a refused connect changed GSettings";
    EXPECT_FALSE(record_left());
  }
}

// A record written before the session's GSettings were set too (one
// "original", the kioslaverc view) is settled by the store with both: the
// file comes back, GSettings, which that connect never changed, stay.
TEST_F(KdeWithGSettings, ARecordOfKioslavercAloneStillRestores) {
  seed(std::string(kAsPlasmaWritesIt));
  seed_keys(kUsersGSettings);
  const std::string keys_before = keys();
  ASSERT_TRUE(engine::set_system_proxy(data(), kPort, store_));  // the kioslaverc store alone
  const std::string record = slurp(data() / engine::kRecoveryFileName);
  ASSERT_TRUE(record.starts_with("{\"port\":7890,\"original\":{\"AutoConfigURL\":"));
  ASSERT_EQ(record.find("second_original"), std::string::npos);

  auto restored = engine::restore_system_proxy(data(), both_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(contents(), std::string(kAsPlasmaWritesIt));
  EXPECT_EQ(keys(), keys_before);
  EXPECT_FALSE(record_left());
}

// A loopback HTTP proxy standing in for the core's mixed port: it records
// the request line of every request it is sent and answers 502.
class LoopbackProxy {
 public:
  LoopbackProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackProxy() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard guard(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      constexpr std::string_view kAnswer =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(client, kAnswer.data(), kAnswer.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Chromium from Debian, as a KDE user starts it, follows kioslaverc: while
// connected a page of a name that does not resolve is asked of the core's
// port; after the disconnect a new Chromium goes direct. Chromium reads
// the file at its start and each run here is a new one with a profile of
// its own, so each run's request tells what it read. --dump-dom ends it
// once the page has loaded or failed: by then its request has reached the
// listener or never will.
TEST_F(KdeSession, ChromiumFollowsTheCoreWhileConnectedAndGoesDirectAfter) {
  if (run("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  LoopbackProxy core;
  ASSERT_NE(core.port(), 0);
  constexpr std::string_view kPage = "http://vellmora-test.invalid/";
  auto chromium = [&](std::string_view profile) {
    std::string flags = "--headless=new --no-first-run --no-default-browser-check "
                        "--disable-background-networking --disable-component-update "
                        "--user-data-dir=" + shell_word((home_.path() / profile).string());
    // Chromium's sandbox cannot start as root; users are not root.
    if (::geteuid() == 0) flags += " --no-sandbox";
    // Its log (stderr) is what it says of the page.
    return run("(timeout 120 chromium " + flags + " --dump-dom " + shell_word(kPage) + " 2>&1)");
  };
  // Since the `from`-th request the core's port saw.
  auto asked_for_the_page = [&](std::size_t from) {
    const auto requests = core.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].find("vellmora-test.invalid") != std::string::npos) return true;
    return false;
  };
  // The file as Plasma writes it, and none at all: the group the client
  // then adds (its header marked with a space) is Chromium's as well.
  const std::optional<std::string> files[] = {
      "[$Version]\nupdate_info=kioslave.upd:kioslave-5.28\n\n[Proxy Settings]\nNoProxyFor=\n"
      "Proxy Config Script=\nProxyType=0\nReversedException=false\nftpProxy=\nhttpProxy=\n"
      "httpsProxy=\nsocksProxy=\n",
      std::nullopt};
  int run_number = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file ? "the file as Plasma writes it" : "no kioslaverc");
    seed(file);
    const std::string n = std::to_string(++run_number);
    const std::size_t at_start = core.requests().size();
    ASSERT_TRUE(engine::set_system_proxy(data(), core.port(), store_));
    const std::string connected = chromium("profile-connected-" + n);
    EXPECT_TRUE(asked_for_the_page(at_start)) << "Chromium did not ask the core's port for the page:\n" << connected;

    ASSERT_TRUE(engine::restore_system_proxy(data(), store_));
    EXPECT_EQ(contents(), file);
    const std::size_t before = core.requests().size();
    const std::string disconnected = chromium("profile-disconnected-" + n);
    EXPECT_EQ(core.requests().size(), before) << "Chromium still asked the core's port:\n" << disconnected;
    // Its own verdict on the page: the name does not resolve, or (a network
    // of loopback alone) there is no network; no proxy was involved.
    const bool direct = disconnected.find("ERR_NAME_NOT_RESOLVED") != std::string::npos ||
                        disconnected.find("ERR_INTERNET_DISCONNECTED") != std::string::npos;
    EXPECT_TRUE(direct) << "Chromium did not try the page directly:\n" << disconnected;
  }
}

// The store each session chooses, asked in a child with that environment.
TEST(KdeStoreChoice, APlasmaSessionWritesKioslaverc) {
  struct Case {
    const char* desktop;
    bool kde;
  };
  const Case cases[] = {{"KDE", true}, {"kde", true}, {"X-Generic:KDE", true},
                        {"GNOME", false}, {"KDEish", false}, {"", false}};
  for (const auto& c : cases) {
    ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    EXPECT_EQ(session_is_kde(), c.kde) << c.desktop;
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(session_is_kde());
}

}  // namespace
}  // namespace vellmora::platform
