// The executable's two roles, started without a display.
#include <gtest/gtest.h>
#include <glib.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the executable with stdin closed and no display of any kind.
Outcome run(const std::vector<std::string>& args) {
  std::vector<const char*> argv{VELLMORA_EXECUTABLE};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) env = g_environ_unsetenv(env, name);
  gchar *out = nullptr, *err = nullptr;
  gint wait = 0;
  Outcome outcome;
  GError* error = nullptr;
  if (g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), env, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                   &out, &err, &wait, &error)) {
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

}  // namespace
