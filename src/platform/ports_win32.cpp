// A free loopback port with Winsock. The error is the Winsock error code.

#include <winsock2.h>
#include <ws2tcpip.h>


#include "platform/ports.hpp"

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

}  // namespace vellmora::platform
