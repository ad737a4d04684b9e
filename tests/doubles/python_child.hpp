#pragma once
// A double written in Python, started with its standard input and output on
// pipes. The first line it writes says it is ready; closing its standard
// input asks it to end, and one that does not within 2 s is killed.
//
//   #include "doubles/python_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vellmora::testing {

class PythonChild {
 public:
  // `script` is relative to the doubles folder; throws when the double
  // cannot start or ends before its ready line.
  PythonChild(const std::string& script, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = VELLMORA_PYTHON3;
    std::string path = std::string(VELLMORA_DOUBLES_DIR) + "/" + script;
    std::vector<char*> argv{python.data(), path.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("cannot start " + script);
    }
    stdin_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') ready_.push_back(c);
    close(out[0]);
    if (ready_.empty()) {
      close(stdin_);
      int status = 0;
      waitpid(pid_, &status, 0);
      throw std::runtime_error(script + " did not start");
    }
  }
  ~PythonChild() {
    if (stdin_ >= 0) close(stdin_);
    int status = 0;
    for (int i = 0; i < 40; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  PythonChild(const PythonChild&) = delete;
  PythonChild& operator=(const PythonChild&) = delete;

  // The first line the double wrote, without its line break.
  const std::string& ready_line() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string ready_;
};

}  // namespace vellmora::testing
