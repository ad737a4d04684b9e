#pragma once
// Starts connect_proxy.py: a CONNECT proxy on loopback that tunnels to the
// service double and logs every tunnel it opens.
//
//   #include "doubles/updates/connect_proxy.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "doubles/python_child.hpp"

namespace vellmora::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(int fallback_port) {
    char tmpl[] = "/tmp/vellmora-connect-proxy-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    log_ = dir_ / "tunnels.log";
    child_.emplace("updates/connect_proxy.py",
                   std::vector<std::string>{"--log", log_.string(), "--fallback-port", std::to_string(fallback_port)});
    port_ = static_cast<int>(boost::json::parse(child_->ready_line()).at("port").as_int64());
  }
  ~ConnectProxy() {
    child_.reset();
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
  std::optional<PythonChild> child_;
  int port_ = 0;
};

}  // namespace vellmora::testing
