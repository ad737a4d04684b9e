// The executable's two roles, started without a display.
#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine_library.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the executable with stdin closed and no display of any kind.
Outcome run(const std::vector<std::string>& args, const char* executable = VELLMORA_EXECUTABLE) {
  std::vector<const char*> argv{executable};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"})
    env = g_environ_unsetenv(env, name);
  gchar *out = nullptr, *err = nullptr;
  gint wait = 0;
  Outcome outcome;
  GError* error = nullptr;
  // Standard input closed, as when nobody hands the process a launch record.
  GSpawnChildSetupFunc close_stdin = +[](gpointer) { ::close(0); };
  if (g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), env, G_SPAWN_DEFAULT, close_stdin,
                   nullptr, &out, &err, &wait, &error)) {
    outcome.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 1000 + WTERMSIG(wait);
    outcome.out = out ? out : "";
    outcome.err = err ? err : "";
  } else {
    ADD_FAILURE() << (error ? error->message : "spawn failed");
    g_clear_error(&error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return outcome;
}

TEST(Startup, EngineRoleTouchesNothingOfTheDisplay) {
  Outcome engine = run({"--vellmora-engine"});
  EXPECT_EQ(engine.status, 1) << "no launch record on stdin: a failed start";
  EXPECT_EQ(engine.out, "");
  EXPECT_EQ(engine.err.find("维尔莫拉初始化失败"), std::string::npos) << engine.err;
  EXPECT_EQ(engine.err.find("Gtk"), std::string::npos) << engine.err;
}

// The management process starts for every connect, re-apply and restart and
// lives as long as the connection: it must not pay for, or keep in memory,
// the display libraries it never uses.
TEST(Startup, EngineRoleLoadsNoDisplayLibrary) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::close(input[0]);
    ::close(input[1]);
    ::execl(VELLMORA_EXECUTABLE, VELLMORA_EXECUTABLE, "--vellmora-engine", nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  // Once it sleeps, it waits for its launch line: everything it loads at
  // start is mapped by then.
  std::string proc = "/proc/" + std::to_string(pid);
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    gchar* stat = nullptr;
    if (g_file_get_contents((proc + "/stat").c_str(), &stat, nullptr, nullptr)) {
      const char* end = std::strrchr(stat, ')');
      waiting = end && end[1] == ' ' && end[2] == 'S';
    }
    g_free(stat);
    if (!waiting) g_usleep(20 * 1000);
  }
  gchar* maps = nullptr;
  bool read = g_file_get_contents((proc + "/maps").c_str(), &maps, nullptr, nullptr);
  std::string mapped = maps ? maps : "";
  g_free(maps);
  ::close(input[1]);  // end of input: it stops
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(waiting) << "the management process never waited for its launch line";
  ASSERT_TRUE(read);
  EXPECT_NE(mapped.find("libc.so"), std::string::npos) << "the maps were read too early";
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                              "libsoup", "libayatana-appindicator", "libnotify",
                              "libvellmora-desktop"})
    EXPECT_EQ(mapped.find(library), std::string::npos) << library << " is loaded";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
}

TEST(Startup, DesktopRoleWithoutADisplayFailsWith101) {
  const std::vector<std::vector<std::string>> starts = {
      {},
      {"--autostart"},
      {"--autostart", "--vellmora-engine"},  // the switch counts only first
      {"--VELLMORA-ENGINE"},
      {"--vellmora-engine2"},
      {"--vellmora-engine="},
  };
  for (const auto& args : starts) {
    std::string what = args.empty() ? "(none)" : args.front();
    Outcome desktop = run(args);
    EXPECT_EQ(desktop.status, 101) << what;
    EXPECT_EQ(desktop.err.rfind("维尔莫拉初始化失败: ", 0), 0u) << what << ": " << desktop.err;
    EXPECT_EQ(desktop.out, "") << what;
  }
}

// An executable whose role libraries are missing (or are another build's)
// reports it and ends like any failed start, in either role; each role
// needs only its own library.
TEST(Startup, ExecutableWithoutItsRoleLibraries) {
  std::string pattern = std::string(g_get_tmp_dir()) + "/vellmora-alone-XXXXXX";
  std::string root = g_mkdtemp(pattern.data());
  std::string alone = root + "/vellmora";
  gchar* bytes = nullptr;
  gsize size = 0;
  ASSERT_TRUE(g_file_get_contents(VELLMORA_EXECUTABLE, &bytes, &size, nullptr));
  ASSERT_TRUE(g_file_set_contents(alone.c_str(), bytes, static_cast<gssize>(size), nullptr));
  g_free(bytes);
  ASSERT_EQ(::chmod(alone.c_str(), 0755), 0);
  // Libraries of the plain names are not the ones this executable was built with.
  std::vector<std::string> made{alone};
  for (const char* plain : {"/libvellmora-desktop.so", "/libvellmora-engine.so"}) {
    made.push_back(root + plain);
    ASSERT_TRUE(g_file_set_contents(made.back().c_str(), "x", 1, nullptr));
  }

  // Each ends as a failed start of its own role: the management process
  // with its own code (1), not the desktop application's.
  const struct {
    std::vector<std::string> args;
    const char* library;
    int status;
    const char* text;
  } roles[] = {
      {{}, "libvellmora-desktop-", 101, "维尔莫拉初始化失败: "},
      {{"--vellmora-engine"}, "libvellmora-engine-", 1, "连接组件启动失败: "},
  };
  for (const auto& role : roles) {
    Outcome outcome = run(role.args, alone.c_str());
    EXPECT_EQ(outcome.status, role.status) << role.library;
    EXPECT_EQ(outcome.err.rfind(role.text, 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(role.library), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }

  // With its own engine library beside it the management role runs.
  gchar* folder = g_path_get_dirname(VELLMORA_EXECUTABLE);
  made.push_back(root + "/" + kEngineLibraryName);
  ASSERT_EQ(::symlink((std::string(folder) + "/" + kEngineLibraryName).c_str(), made.back().c_str()), 0);
  g_free(folder);
  Outcome engine = run({"--vellmora-engine"}, alone.c_str());
  EXPECT_EQ(engine.status, 1) << engine.err;
  EXPECT_EQ(engine.err.find("维尔莫拉初始化失败"), std::string::npos) << engine.err;
  EXPECT_EQ(run({}, alone.c_str()).status, 101) << "the desktop role still lacks its library";
  for (const std::string& path : made) ::unlink(path.c_str());
  ::rmdir(root.c_str());
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// Under the display a failed setup ends start-up with the start-up text and
// the failing step's own reason, in Chinese: here a data folder that cannot
// be used (no absolute folder to put it in, or a path that is not text).
TEST(Startup, ADataFolderThatCannotBeUsedEndsStartUpWithItsReason) {
  if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  std::string pattern = std::string(g_get_tmp_dir()) + "/vellmora-folder-XXXXXX";
  std::string root = g_mkdtemp(pattern.data());
  const struct {
    const char* what;
    const char* xdg_data_home;  // null: unset
    const char* home;
    const char* reason;
  } cases[] = {
      {"a relative HOME", nullptr, "relative/home",
       "维尔莫拉初始化失败: 无法确定应用数据文件夹：XDG_DATA_HOME 与 HOME 都不是绝对路径"},
      {"a data folder that is not UTF-8", "/tmp/d\xe4ten", "/nonexistent",
       "维尔莫拉初始化失败: 应用数据文件夹的路径不是有效的 UTF-8 文本，请检查 XDG_DATA_HOME 或 HOME"},
  };
  for (const auto& c : cases) {
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "HOME", c.home, TRUE);
    env = c.xdg_data_home ? g_environ_setenv(env, "XDG_DATA_HOME", c.xdg_data_home, TRUE)
                          : g_environ_unsetenv(env, "XDG_DATA_HOME");
    env = g_environ_setenv(env, "XDG_CONFIG_HOME", (root + "/config").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CACHE_HOME", (root + "/cache").c_str(), TRUE);
    const char* argv[] = {VELLMORA_EXECUTABLE, nullptr};
    gchar *out = nullptr, *err = nullptr;
    gint wait = 0;
    ASSERT_TRUE(g_spawn_sync(root.c_str(), const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT,
                             nullptr, nullptr, &out, &err, &wait, nullptr))
        << c.what;
    const std::string err_text = err ? err : "";
    g_free(out);
    g_free(err);
    g_strfreev(env);
    EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 101) << c.what << ": " << wait;
    EXPECT_NE(err_text.find(std::string(c.reason) + "\n"), std::string::npos)
        << c.what << ": " << err_text;
  }
  std::string remove = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

// Under the display: the real executable starts as the primary instance and
// a termination signal becomes an ordinary exit request (code 0).
TEST(Startup, TerminationSignalEndsTheDesktopRoleCleanly) {
  if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  ASSERT_FALSE(name_has_owner(bus, "us.okrav.vellmora")) << "another instance runs on this bus";
  std::string pattern = std::string(g_get_tmp_dir()) + "/vellmora-start-XXXXXX";
  std::string root = g_mkdtemp(pattern.data());
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "XDG_DATA_HOME", (root + "/data").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_CONFIG_HOME", (root + "/config").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_CACHE_HOME", (root + "/cache").c_str(), TRUE);
  const char* argv[] = {VELLMORA_EXECUTABLE, nullptr};
  GPid pid = 0;
  // Its standard error goes to a file: start-up failures are reported
  // there, so an exit must leave nothing on it (no GLib critical).
  const std::string err_file = root + "/stderr";
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  GSpawnChildSetupFunc to_err_file = +[](gpointer fd) {
    ::dup2(GPOINTER_TO_INT(fd), 2);
  };
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD,
                            to_err_file, GINT_TO_POINTER(err_fd), &pid, nullptr));
  ::close(err_fd);
  g_strfreev(env);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = name_has_owner(bus, "us.okrav.vellmora");
    if (!up) g_usleep(50 * 1000);
  }
  EXPECT_TRUE(up) << "the application did not register on the session bus";
  g_usleep(1000 * 1000);  // let it reach its event loop and show the window
  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) g_usleep(50 * 1000);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "SIGTERM did not end the application";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  gchar* err = nullptr;
  ASSERT_TRUE(g_file_get_contents(err_file.c_str(), &err, nullptr, nullptr));
  const std::string err_text = err;
  g_free(err);
  EXPECT_EQ(err_text.find("CRITICAL"), std::string::npos) << err_text;
  EXPECT_FALSE(name_has_owner(bus, "us.okrav.vellmora")) << "the name is free again";
  g_object_unref(bus);
  std::string remove = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

}  // namespace
