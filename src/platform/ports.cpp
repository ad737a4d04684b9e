#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vellmora::platform {

std::expected<std::uint16_t, int> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// "/proc/net/tcp" and "tcp6" print an address as the raw 32-bit words of
// the socket's address, each as %08X in host order, and the port in hex.
bool takes_loopback_v4(std::uint32_t word) {
  return word == 0 || word == htonl(INADDR_LOOPBACK);
}

bool takes_loopback(std::string_view address) {
  auto word = [&](std::size_t i) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(address.substr(i * 8, 8)).c_str(), nullptr, 16));
  };
  if (address.size() == 8) return takes_loopback_v4(word(0));
  if (address.size() != 32) return false;
  if (word(0) != 0 || word(1) != 0) return false;
  if (word(2) == 0) return word(3) == 0;  // [::]
  return word(2) == htonl(0xFFFF) && takes_loopback_v4(word(3));  // ::ffff:127.0.0.1, ::ffff:0.0.0.0
}

// Inodes of the sockets listening where a connection to 127.0.0.1:port goes.
std::expected<std::set<unsigned long>, int> listener_inodes(std::uint16_t port) {
  std::set<unsigned long> inodes;
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;  // no IPv6 in this kernel
    read_any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;  // TCP_LISTEN
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (takes_loopback(std::string_view(local).substr(0, colon))) inodes.insert(inode);
    }
  }
  if (!read_any) return std::unexpected(errno ? errno : ENOENT);
  return inodes;
}

}  // namespace

std::expected<LoopbackListener, int> loopback_listener(std::uint16_t port, int pid) {
  auto inodes = listener_inodes(port);
  if (!inodes) return std::unexpected(inodes.error());
  if (inodes->empty()) return LoopbackListener::none;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return std::unexpected(errno);
  LoopbackListener owner = LoopbackListener::other;
  while (dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes->contains(inode)) {
      owner = LoopbackListener::process;
      break;
    }
  }
  ::closedir(dir);
  return owner;
}

}  // namespace vellmora::platform
