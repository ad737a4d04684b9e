#pragma once
// Starts connect_proxy.py: a CONNECT proxy on loopback that tunnels to the
// service double and logs every tunnel it opens.
//
//   #include "doubles/updates/connect_proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

extern char** environ;

namespace vellmora::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(int fallback_port) {
    char tmpl[] = "/tmp/vellmora-connect-proxy-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    log_ = dir_ / "tunnels.log";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = VELLMORA_PYTHON3;
    std::string script = std::string(VELLMORA_DOUBLES_DIR) + "/updates/connect_proxy.py";
    std::string log = log_.string();
    std::string port = std::to_string(fallback_port);
    std::vector<char*> argv{python.data(), script.data(), const_cast<char*>("--log"), log.data(),
                            const_cast<char*>("--fallback-port"), port.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the proxy");
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the proxy did not start");
    port_ = static_cast<int>(boost::json::parse(line).at("port").as_int64());
  }
  ~ConnectProxy() {
    if (stdin_ >= 0) close(stdin_);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 40 && !reaped; ++i) {
      reaped = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The CONNECT targets so far, in order.
  std::vector<std::string> tunnels() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear() const { std::ofstream(log_, std::ios::trunc); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace vellmora::testing
