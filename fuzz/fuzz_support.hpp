#pragma once
// What the fuzz targets share: stopping with a report when a property
// fails, splitting one input into parts, and a loopback HTTP server that
// answers every request with bytes the fuzzer chose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellmora::fuzzing {

// A broken property is a finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "property failed: %.*s\n  input (%zu bytes): %.*s\n",
               static_cast<int>(what.size()), what.data(), input.size(),
               static_cast<int>(input.size() < 2000 ? input.size() : 2000), input.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first "\n--\n" (the corpus files show the parts that way);
// without one the whole input is the first part and the second is empty.
inline std::pair<std::string_view, std::string_view> split_two(std::string_view input) {
  const std::size_t at = input.find("\n--\n");
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 4)};
}

// One HTTP/1.1 server on 127.0.0.1 with a port of its own. Every request
// (header block plus a Content-Length body) gets the reply last set: the
// status line and headers are ours, the body is the fuzzer's, and the
// connection closes after it. With a certificate and key (PEM files) it
// speaks HTTPS.
class LoopbackServer {
 public:
  LoopbackServer(const std::string& certificate = {}, const std::string& key = {}) {
    if (!certificate.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "loopback server: cannot load %s\n", certificate.c_str());
        std::abort();
      }
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }

  // The reply to every request whose path holds none of the routes' texts.
  void set_reply(std::uint16_t status, std::string_view body) {
    std::lock_guard lock(mutex_);
    reply_ = response(status, body);
  }
  // The reply to requests whose target holds `needle`; the first match wins.
  void set_route(const std::string& needle, std::uint16_t status, std::string_view body) {
    std::lock_guard lock(mutex_);
    for (auto& route : routes_)
      if (route.first == needle) {
        route.second = response(status, body);
        return;
      }
    routes_.emplace_back(needle, response(status, body));
  }

 private:
  static std::string response(std::uint16_t status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(status == 204 ? 0 : body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    if (status != 204) out.append(body);
    return out;
  }

  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(client);
          continue;
        }
      }
      const auto receive = [&](char* into, std::size_t size) -> long {
        return ssl ? SSL_read(ssl, into, static_cast<int>(size)) : ::recv(client, into, size, 0);
      };
      const auto put = [&](const char* from, std::size_t size) -> long {
        return ssl ? SSL_write(ssl, from, static_cast<int>(size))
                   : ::send(client, from, size, MSG_NOSIGNAL);
      };
      std::string request;
      char buffer[4096];
      std::size_t wanted = std::string::npos;
      while (request.size() < wanted) {
        const long got = receive(buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          std::size_t body = 0;
          const std::size_t at = request.find("Content-Length: ");
          if (at != std::string::npos && at < end)
            body = std::strtoul(request.c_str() + at + 16, nullptr, 10);
          wanted = end + 4 + body;
        }
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        reply = reply_;
        const std::string_view target(request.data(),
                                      std::min(request.find("\r\n"), request.size()));
        for (const auto& route : routes_)
          if (target.find(route.first) != std::string_view::npos) {
            reply = route.second;
            break;
          }
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const long written = put(reply.data() + sent, reply.size() - sent);
        if (written <= 0) break;
        sent += static_cast<std::size_t>(written);
      }
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(client);
    }
  }

  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> routes_;
  std::string reply_ = "HTTP/1.1 500 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
};

// The status a reply gets, chosen by one byte of the input.
inline std::uint16_t pick_status(std::uint8_t byte) {
  static constexpr std::uint16_t kStatuses[] = {200, 200, 200, 204, 400, 401,
                                                404, 408, 500, 503, 504, 299};
  return kStatuses[byte % (sizeof kStatuses / sizeof kStatuses[0])];
}

}  // namespace vellmora::fuzzing
