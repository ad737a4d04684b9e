// A free loopback port with Winsock. The error is the Winsock error code.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/ports.hpp"
#include "platform/win32_calls.hpp"

namespace vellmora::platform {
namespace {

// Winsock is started once for the process and never cleaned up: other
// threads may hold sockets until the process ends.
int start_winsock() {
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace

std::expected<std::uint16_t, int> free_loopback_port() {
  if (int started = start_winsock(); started != 0) return std::unexpected(started);
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int length = sizeof addr;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    return std::unexpected(error);
  }
  ::closesocket(socket);
  return ntohs(addr.sin_port);
}

namespace {

// The system's table of listening TCP sockets of one address family, with
// the owning process of each.
std::expected<std::vector<unsigned char>, int> listener_table(ULONG family) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    result = win32::calls().get_extended_tcp_table(table.empty() ? nullptr : table.data(), &size,
                                                   FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return std::unexpected(static_cast<int>(result));
  return table;
}

}  // namespace

std::expected<LoopbackListener, int> loopback_listener(std::uint16_t port, int pid) {
  bool ours = false, others = false;
  // Owner 0 is nobody: on Windows it is the idle process, which owns no
  // socket, and Wine gives it for every listener. Such a row says neither
  // that the process listens nor that another program does.
  auto note = [&](DWORD owner) {
    if (owner != 0) (owner == static_cast<DWORD>(pid) ? ours : others) = true;
  };
  auto v4 = listener_table(AF_INET);
  if (!v4) return std::unexpected(v4.error());
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == INADDR_ANY) note(row.dwOwningPid);
  }
  // Without IPv6 there is no second table to look at.
  if (auto v6 = listener_table(AF_INET6)) {
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      bool any = true;  // [::], which a dual-stack socket listens on for IPv4 too
      for (UCHAR byte : row.ucLocalAddr) any = any && byte == 0;
      if (any) note(row.dwOwningPid);
    }
  }
  if (ours) return LoopbackListener::process;
  return others ? LoopbackListener::other : LoopbackListener::none;
}

}  // namespace vellmora::platform
