// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <sstream>
#include <thread>

namespace kestrum::testing {
namespace {

// True only when poll reports the one descriptor ready within `timeout`; a timeout (0) or a poll
// error (-1) gives false.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

std::uint16_t listen_on_loopback(int fd, int backlog) {
  // The zeroed address leaves the port 0, so bind takes one the system chooses, and getsockname
  // then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

Fd connect_from(std::uint8_t last_octet, std::uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | last_octet);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 100 attempts with a 50 ms pause between them make the roughly 5 s of retrying, with a fresh
  // socket for each attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A default Fd, which `ask` detects through its negative `fd`.
  return Fd();
}

Fd connect_to(std::uint16_t port) { return connect_from(1, port); }

std::string read_all(int fd, std::chrono::milliseconds timeout) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    // The time left is recomputed on each pass, so the whole read, not each recv, is bounded by
    // `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0) || !readable(fd, left)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means the server closed the connection; a negative value is a receive error; both end the
    // read.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string ask(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  const Fd s = connect_to(port);
  if (s.fd < 0) return "(no connection)";
  // The server may close early on a huge request: no SIGPIPE, and what it
  // answered is read all the same.
  (void)::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return read_all(s.fd, timeout);
}

std::string body_of(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  // For example, "HTTP/1.1 200 OK\r\n\r\nx" gives "x", the text after the 4-byte blank-line
  // separator.
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::map<std::string, std::string> samples(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps any spaces inside label values in the key, so "a{k=\"x
    // y\"} 3" maps "a{k=\"x y\"}" to "3".
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace kestrum::testing
