// The program's start in its two roles (see desktop_main.hpp).
#include "shell/desktop_main.hpp"

#include <pthread.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/desktop.hpp"
#include "app/quit.hpp"
#include "app/startup_marks.hpp"
#include "base/task.hpp"
#include "commands/dispatcher.hpp"
#include "engine/host.hpp"
#include "platform/autostart.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "shell/shell.hpp"

namespace vellmora::shell {
namespace {

constexpr std::string_view kEngineSwitch = "--vellmora-engine";
constexpr int kStartupFailed = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long the exit waits for the tasks that are still running.
constexpr std::chrono::seconds kTaskJoinLimit{5};

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailed);
}

struct ContextJob {
  app::AssetTable assets;
  std::unique_ptr<app::AppContext> context;
  bool failed = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = std::make_unique<app::AppContext>(app::generate_context(std::move(job->assets)));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack, as a
// program whose main thread has a small stack would have to.
app::AppContext generate_context_on_thread(app::AssetTable assets) {
  ContextJob job{std::move(assets), nullptr, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0)
    fail_startup("unable to create thread with 8MiB stack: " + std::string(std::strerror(created)));
  pthread_setname_np(thread, "vellmora-ctx");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) fail_startup("the generated context failed during creation");
  return std::move(*job.context);
}

int run_desktop(std::vector<std::string> args, DesktopRole& role) {
  // Facilities, in the order the application relies on them: single
  // instance (the GtkApplication itself), start at login, the opener,
  // notifications; the updater's settings come with the context.
  std::filesystem::path program =
      args.empty() ? std::filesystem::path() : std::filesystem::path(args.front());
  if (auto exe = platform::current_executable_path()) program = *exe;
  ShellOptions options;
  options.autostart = std::make_unique<platform::XdgAutostart>(
      std::string(app::kAutostartAppName), program,
      std::vector<std::string>{std::string(app::kAutostartArgument)});
  if (role.make_opener)
    options.opener = role.make_opener();
  else
    options.opener = std::make_unique<platform::GioOpener>();
  options.notifier =
      std::make_unique<platform::LibnotifyNotifier>(std::string(app::kAutostartAppName));

  options.callbacks.on_window_event = [](app::DesktopShell& shell, commands::WindowHandle& window,
                                         app::WindowEvent& event) {
    app::on_window_event(shell, window, event);
  };
  options.callbacks.setup = std::move(role.setup);
  options.callbacks.invoke_handler = [](app::DesktopShell& shell, commands::IpcCall call) {
    return commands::dispatch_command(shell, std::move(call));
  };
  options.callbacks.on_second_instance =
      [](app::DesktopShell& shell, const std::vector<std::string>& second_args,
         std::string_view cwd) { app::on_second_instance(shell, second_args, cwd); };
  // Created before the loop runs; the run-event handler and the quit task
  // share it.
  app::ShutdownPhase shutdown_phase = app::new_shutdown_phase();
  options.callbacks.on_run_event = [shutdown_phase](app::DesktopShell& shell,
                                                    app::RunEvent& event) {
    app::on_run_event(shutdown_phase, shell, event);
  };

  startup_mark("facilities");
  options.context = generate_context_on_thread(app::embedded_asset_table());
  startup_mark("context built");
  if (auto data_dir = platform::resolve_app_data_dir(options.context.identifier)) {
    options.website_data_dir = (*data_dir / "webview").string();
    options.website_cache_dir =
        (std::filesystem::path(g_get_user_cache_dir()) / options.context.identifier / "webview")
            .string();
  }
  options.args = args;

  auto shell = std::make_unique<Shell>(std::move(options));
  if (auto built = shell->build(); !built) fail_startup("维尔莫拉初始化失败: " + built.error());
  startup_mark("shell built");
  if (role.on_built && !shell->is_remote()) role.on_built(*shell);
  int code = shell->run();
  if (shell->is_remote()) return code;
  // The shell is never destroyed: a command task that is still finishing
  // may post to it until the process is gone.
  Shell* kept = shell.release();
  kept->leave_session();
  // Every task is stopped and joined before the process's teardown runs.
  // One that outlives the limit (a command inside a network wait) could
  // touch what the static destructors free, so the process then ends
  // without them.
  const bool joined = task_runtime().stop_and_join(kTaskJoinLimit);
  if (kept->restart_requested()) {
    // This process has left the session bus, so the new one becomes the
    // primary instead of handing its start to us.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
  }
  if (!joined) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

int run_program(int argc, char** argv, DesktopRole role) {
  if (argc > 1 && std::string_view(argv[1]) == kEngineSwitch) {
    // A peer that goes away must show as a write error, never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return engine::engine_host_main();
  }
  defer_exit_signals();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return run_desktop(std::move(args), role);
}

}  // namespace vellmora::shell

