// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// kestrum-peer: the command-line front of the peer in peer/peer.h. It owns the
// socket, standard input and standard output; the peer decides the rest.
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "logging/write_all.h"
#include "peer/options.h"
#include "peer/peer.h"
#include "relay/udp_socket.h"

namespace kestrum::peer {
namespace {

constexpr std::size_t kReceiveBuffer = 2048;  // above the longest peer datagram

std::string os_error(int error) { return std::system_category().message(error); }

long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// `text` with control bytes written as \xNN, so that a peer's message cannot
// drive the terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

void print(std::string_view line) { (void)write_all(1, fmt::format("{}\n", line)); }

// The first IPv4 address of `host`, or why there is none.
std::variant<Ipv4, std::string> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return fmt::format("cannot resolve relay host '{}': {}", host,
                       status == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(status));
  }
  const Ipv4 ip = to_ipv4(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  ::freeaddrinfo(found);
  return ip;
}

// Sends what the peer asks and prints its events. Returns the error that ends
// the program: the relay did not answer.
std::optional<std::string> perform(const UdpSocket& socket, const PeerConfig& config,
                                   const Actions& actions) {
  for (const Outgoing& send : actions.sends) {
    socket.send_to(send.data, to_sockaddr(send.to.ip, send.to.port));
  }
  for (const Event& event : actions.events) {
    if (std::holds_alternative<RelayAnswered>(event)) {
      print(fmt::format("registered with relay {} from port {}", config.relay, config.port));
    } else if (std::holds_alternative<RelayUnreachable>(event)) {
      return fmt::format("no answer from relay {} within {} seconds", config.relay,
                         whole_seconds(kProbeTimeout));
    } else if (const auto* introduced = std::get_if<Introduced>(&event)) {
      print(fmt::format("introduced to {}:{} (nat={})", introduced->peer.ip, introduced->peer.port,
                        introduced->peer.nat_port));
    } else if (const auto* connected = std::get_if<Connected>(&event)) {
      print(fmt::format("connected to {}", connected->peer));
    } else if (const auto* failed = std::get_if<NoDirectPath>(&event)) {
      print(fmt::format("no direct path to {} within {} seconds", failed->peer,
                        whole_seconds(kPunchTimeout)));
    } else if (const auto* message = std::get_if<MessageReceived>(&event)) {
      print(fmt::format("message from {}: {}", message->peer, printable(message->text)));
    }
  }
  return std::nullopt;
}

// Reads standard input and hands each complete line to the peer as a message.
struct LineReader {
  bool open = true;
  std::string partial;

  // Reads once; the lines completed by it, and the last partial one at end of input.
  std::vector<std::string> read() {
    char chunk[4096];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return {};
    if (n > 0) {
      partial.append(chunk, static_cast<std::size_t>(n));
    } else {
      open = false;
      partial += '\n';
    }
    std::vector<std::string> lines;
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, end);
      partial.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
  }
};

// Runs the peer until an error ends it; returns that error.
std::string run(const PeerOptions& options) {
  const auto relay_ip = resolve_ipv4(options.relay_host);
  if (const auto* error = std::get_if<std::string>(&relay_ip)) return *error;

  UdpSocket socket;
  if (const int error = socket.bind(options.port)) {
    return fmt::format("cannot bind UDP port {}: {}", options.port, os_error(error));
  }
  const PeerConfig config{.relay = {.ip = std::get<Ipv4>(relay_ip), .port = options.relay_port},
                          .port = socket.local_port(),
                          .target = options.connect};
  Peer peer(config);
  if (auto error = perform(socket, config, peer.start(Clock::now()))) return *error;
  if (options.message) {
    if (auto error = perform(socket, config, peer.send_message(*options.message))) return *error;
  }

  LineReader input;
  std::array<std::byte, kReceiveBuffer> buffer{};
  for (;;) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(peer.next_tick() - Clock::now());
    pollfd ready[2] = {{.fd = socket.fd(), .events = POLLIN, .revents = 0},
                       {.fd = input.open ? 0 : -1, .events = POLLIN, .revents = 0}};
    if (::poll(ready, 2, static_cast<int>(std::max<long long>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      return fmt::format("poll failed: {}", os_error(errno));
    }

    while (ready[0].revents != 0) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fmt::format("receive failed: {}", os_error(errno));
      if (from.sin_family != AF_INET) continue;
      const Endpoint source{.ip = to_ipv4(from.sin_addr), .port = ntohs(from.sin_port)};
      const auto data = std::span(buffer).first(static_cast<std::size_t>(n));
      if (auto error = perform(socket, config, peer.receive(data, source, Clock::now()))) {
        return *error;
      }
    }

    if (ready[1].revents != 0) {
      for (const std::string& line : input.read()) {
        if (line.size() > kMaxMessage) {
          (void)write_all(2, fmt::format("kestrum-peer: line of {} bytes not sent: at most {}\n",
                                         line.size(), kMaxMessage));
          continue;
        }
        if (auto error = perform(socket, config, peer.send_message(line))) return *error;
      }
    }

    if (auto error = perform(socket, config, peer.tick(Clock::now()))) return *error;
  }
}

}  // namespace
}  // namespace kestrum::peer

int main(int argc, char** argv) {
  using namespace kestrum::peer;
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const ParsedOptions parsed = parse_peer_options(args);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    (void)kestrum::write_all(1, kPeerHelp);
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    (void)kestrum::write_all(
        2, fmt::format("kestrum-peer: {}\nTry 'kestrum-peer --help' for more information.\n",
                       usage->message));
    return 1;
  }
  const std::string error = run(std::get<PeerOptions>(parsed));
  (void)kestrum::write_all(2, fmt::format("kestrum-peer: {}\n", error));
  return 1;
}
