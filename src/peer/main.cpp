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
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/process_start.h"
#include "logging/write_all.h"
#include "peer/line_reader.h"
#include "peer/options.h"
#include "peer/peer.h"
#include "peer/printable.h"
#include "relay/udp_socket.h"

namespace kestrum::peer {
namespace {

constexpr std::size_t kReceiveBuffer = 2048;  // above the longest peer datagram

std::string os_error(int error) { return std::system_category().message(error); }

long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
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

// The program around the peer: it accepts its one peer, keeps the lines
// typed before that, and prints what happens.
class Program {
 public:
  Program(const UdpSocket& socket, const PeerConfig& config, std::optional<Endpoint> target)
      : socket_(socket), config_(config), target_(target), peer_(config) {}

  Peer& peer() { return peer_; }

  // Sends what the peer asks and prints its events, accepting or refusing
  // the offers among them. Returns the error that ends the program: the relay
  // did not answer.
  [[nodiscard]] std::optional<std::string> perform(const Actions& actions, Clock::time_point now);

  // Sends `text` (at most `kMaxMessage` bytes) to the peer, or keeps it until
  // there is one; says so on standard error when `kMaxPending` messages wait.
  [[nodiscard]] std::optional<std::string> send_line(std::string_view text, Clock::time_point now);

 private:
  // The peer accepts its --connect target only and, without one, the first
  // peer offered; once one is accepted, only that one again.
  [[nodiscard]] bool acceptable(const Introduction& intro) const {
    if (accepted_) return direct_endpoint(intro) == *accepted_;
    return !target_ || describes(intro, *target_);
  }

  const UdpSocket& socket_;
  const PeerConfig config_;
  const std::optional<Endpoint> target_;
  Peer peer_;
  std::optional<Endpoint> accepted_;
  std::vector<std::string> waiting_;  // lines typed before a peer was accepted
};

std::optional<std::string> Program::perform(const Actions& actions, Clock::time_point now) {
  for (const Outgoing& send : actions.sends) {
    socket_.send_to(send.data, to_sockaddr(send.to.ip, send.to.port));
  }
  for (const Event& event : actions.events) {
    if (std::holds_alternative<RelayAnswered>(event)) {
      print(fmt::format("registered with relay {} from port {}", config_.relay, config_.port));
    } else if (std::holds_alternative<RelayUnreachable>(event)) {
      return fmt::format("no answer from relay {} within {} seconds", config_.relay,
                         whole_seconds(kProbeTimeout));
    } else if (const auto* offered = std::get_if<Offered>(&event)) {
      const Introduction& intro = offered->peer;
      if (!acceptable(intro)) {
        print(fmt::format("refused introduction to {}:{} (nat={})", intro.ip, intro.port,
                          intro.nat_port));
        continue;
      }
      print(fmt::format("introduced to {}:{} (nat={})", intro.ip, intro.port, intro.nat_port));
      const bool first = !accepted_;
      accepted_ = direct_endpoint(intro);
      if (auto error = perform(peer_.accept(intro, now), now)) return error;
      if (!first) continue;
      for (const std::string& text : std::exchange(waiting_, {})) {
        if (auto error = send_line(text, now)) return error;
      }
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

std::optional<std::string> Program::send_line(std::string_view text, Clock::time_point now) {
  if (!accepted_) {
    if (waiting_.size() < kMaxPending) {
      waiting_.emplace_back(text);
      return std::nullopt;
    }
  } else if (auto sent = peer_.send_message(*accepted_, text);
             const auto* actions = std::get_if<Actions>(&sent)) {
    return perform(*actions, now);
  }
  (void)write_all(2, fmt::format("kestrum-peer: line not sent: {} lines already wait for the "
                                 "connection\n",
                                 kMaxPending));
  return std::nullopt;
}

// Runs the peer until an error ends it; returns that error.
std::string run(const PeerOptions& options) {
  const auto relay_ip = resolve_ipv4(options.relay_host);
  if (const auto* error = std::get_if<std::string>(&relay_ip)) return *error;

  UdpSocket socket;
  if (const int error = socket.bind(options.port)) {
    return fmt::format("cannot bind UDP port {}: {}", options.port, os_error(error));
  }
  const PeerConfig config{.relay = {.ip = std::get<Ipv4>(relay_ip), .port = options.relay_port},
                          .port = socket.local_port()};
  Program program(socket, config, options.connect);
  Peer& peer = program.peer();
  if (auto error = program.perform(peer.start(Clock::now()), Clock::now())) return *error;
  if (options.connect) {
    if (auto error = program.perform(peer.connect(*options.connect, Clock::now()), Clock::now())) {
      return *error;
    }
  }
  if (options.message) {
    if (auto error = program.send_line(*options.message, Clock::now())) return *error;
  }

  LineReader input;
  bool input_open = true;
  std::array<std::byte, kReceiveBuffer> buffer{};
  for (;;) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(peer.next_tick() - Clock::now());
    pollfd ready[2] = {{.fd = socket.fd(), .events = POLLIN, .revents = 0},
                       {.fd = input_open ? 0 : -1, .events = POLLIN, .revents = 0}};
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
      const Clock::time_point now = Clock::now();
      if (auto error = program.perform(peer.receive(data, source, now), now)) return *error;
    }

    if (ready[1].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      std::vector<InputLine> lines;
      if (n > 0) {
        lines = input.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        input_open = false;
        if (auto last = input.finish()) lines.push_back(*std::move(last));
      }
      for (const InputLine& line : lines) {
        if (line.size > kMaxMessage) {
          (void)write_all(2, fmt::format("kestrum-peer: line of {} bytes not sent: at most {}\n",
                                         line.size, kMaxMessage));
        } else if (auto error = program.send_line(line.text, Clock::now())) {
          return *error;
        }
      }
    }

    const Clock::time_point now = Clock::now();
    if (auto error = program.perform(peer.tick(now), now)) return *error;
  }
}

}  // namespace
}  // namespace kestrum::peer

int main(int argc, char** argv) {
  using namespace kestrum::peer;
  kestrum::prepare_process();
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
