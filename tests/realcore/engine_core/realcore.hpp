#pragma once
// Shared by the tests that run the real proxy core: a private home whose
// data folder holds the shipped GeoIP data, the nodes' upstreams on
// loopback (upstream.py) with a certificate the core is told to trust, and
// a look at which real cores of this home still run.

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "integration/engine_host/standin.hpp"
#include "platform/process.hpp"

namespace vellmora::testing {

inline const fs::path kRealCore = VELLMORA_REAL_CORE;

// A data folder as the desktop side prepares it: the shipped geoip.metadb
// copied in (the core finds it there, in its home folder). SSL_CERT_FILE
// names a certificate made here for the connectivity-check host, so the
// core's HTTPS delay test through a node that answers for that host
// succeeds; the management process and the core inherit it.
class RealCoreHome {
 public:
  RealCoreHome() {
    char tmpl[] = "/tmp/vellmora-realcore-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ / "data";
    fs::create_directories(data_);
    fs::create_directories(root_ / "config");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    std::error_code copied;
    fs::copy_file(fs::path(VELLMORA_BINARY_DIR) / "geoip.metadb", data_ / "geoip.metadb", copied);
    has_geoip_ = !copied;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj /CN=www.gstatic.com -addext subjectAltName=DNS:www.gstatic.com -days 2"
        " -keyout '" + (root_ / "key.pem").string() + "' -out '" + cert().string() +
        "' >/dev/null 2>&1";
    made_cert_ = std::system(command.c_str()) == 0;
    spit(root_ / "both.pem", slurp(cert()) + slurp(root_ / "key.pem"));
    ::setenv("SSL_CERT_FILE", cert().c_str(), 1);
  }
  ~RealCoreHome() {
    for (pid_t pid : core_pids()) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  RealCoreHome(const RealCoreHome&) = delete;
  RealCoreHome& operator=(const RealCoreHome&) = delete;

  bool usable() const { return made_cert_ && has_geoip_ && fs::exists(kRealCore); }
  const fs::path& root() const { return root_; }
  const fs::path& data() const { return data_; }
  fs::path cert() const { return root_ / "cert.pem"; }
  fs::path cert_and_key() const { return root_ / "both.pem"; }
  fs::path runtime() const { return data_ / "runtime.yaml"; }

  // Real cores running with this data folder as their home (zombies do not
  // count: they serve nothing).
  std::vector<pid_t> core_pids() const {
    std::vector<pid_t> pids;
    const std::string home = data_.string();
    std::error_code ec;
    const fs::path core = fs::canonical(kRealCore, ec);
    if (ec) return pids;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
      const std::string name = dir.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (fs::read_symlink(dir.path() / "exe", link_ec) != core) continue;
      std::string cmdline = slurp(dir.path() / "cmdline");
      std::string stat = slurp(dir.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
      for (char& c : cmdline)
        if (c == '\0') c = '\n';
      if (cmdline.find("\n" + home + "\n") != std::string::npos)
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
  }

 private:
  fs::path root_, data_;
  bool made_cert_ = false;
  bool has_geoip_ = false;
};

// upstream.py: SOCKS5 nodes on loopback, each "serve:NAME" or "hang:NAME".
class Upstreams {
 public:
  Upstreams(const RealCoreHome& home, const std::vector<std::string>& nodes)
      : log_(home.root() / "upstream.jsonl") {
    platform::SpawnOptions options;
    options.program = python3();
    options.args = {VELLMORA_SOURCE_DIR "/tests/realcore/engine_core/upstream.py", "--log",
                    log_.string(), "--cert", home.cert_and_key().string()};
    options.args.insert(options.args.end(), nodes.begin(), nodes.end());
    options.stdout_mode = platform::Stdio::pipe;
    options.end_with_parent = true;
    child_.emplace(platform::ChildProcess::spawn(options).value());
    out_ = child_->take_stdout();
    platform::LineReader reader(out_.get());
    std::string line;
    if (reader.read_line(line) == platform::LineReader::Outcome::line) {
      const boost::json::value listed = boost::json::parse(line);
      for (const auto& [name, port] : listed.as_object())
        ports_[name] = static_cast<std::uint16_t>(port.as_int64());
    }
  }
  ~Upstreams() {
    (void)child_->kill();
    (void)child_->wait();
  }

  std::uint16_t port(const std::string& node) const { return ports_.at(node); }
  bool up() const { return !ports_.empty(); }

  // The tunnels the serving nodes were asked for: {"node", "target", "request"}.
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream lines(slurp(log_));
    for (std::string line; std::getline(lines, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  // Which node carried a tunnel to `target` ("host:port"), or empty.
  std::string node_for(std::string_view target) const {
    for (const auto& entry : requests())
      if (entry.at("target").as_string() == target) return std::string(entry.at("node").as_string());
    return "";
  }

 private:
  fs::path log_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd out_;
  std::map<std::string, std::uint16_t> ports_;
};

// A closed loopback port: bound for a moment and let go, nothing listens.
inline std::uint16_t closed_port() { return platform::free_loopback_port().value(); }

// One absolute-form request through the core's mixed port, as a program
// told to use the HTTP proxy sends it. The reply's status line and body, or
// "" when the core closed the connection without a reply.
inline std::string fetch_through(std::uint16_t mixed, std::string_view host, std::string_view path = "/") {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Only a guard against a test that would otherwise hang: every exchange
  // here ends on its own in milliseconds.
  timeval guard{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(mixed);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  const std::string request = "GET http://" + std::string(host) + std::string(path) +
                              " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
  if (!platform::write_all(fd.get(), request)) return "write failed";
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
    // The upstream announces its length; the core may keep the connection.
    auto head_end = reply.find("\r\n\r\n");
    auto length_at = reply.find("Content-Length: ");
    if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end &&
        reply.size() >= head_end + 4 + std::stoul(reply.substr(length_at + 16)))
      break;
  }
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return "";
  return reply.substr(0, reply.find("\r\n")) + "|" + reply.substr(head_end + 4);
}

}  // namespace vellmora::testing
