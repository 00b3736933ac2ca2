// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "bench/peer_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <kestrum/peer.hpp>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include "peer/datagrams.h"

namespace kestrum::bench {
namespace {

using peer::Clock;
using peer::Endpoint;
using namespace std::chrono_literals;

// A non-blocking UDP socket bound to `address` (host order) on a port of the
// system's choice; -1 when it cannot be had.
int bound_socket(std::uint32_t address, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  socklen_t size = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(local.sin_port);
  return fd;
}

Endpoint endpoint_of(std::uint32_t address, std::uint16_t port) {
  return {.ip = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                 static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)},
          .port = port};
}

// A core with its own socket, as an application drives it.
struct Node {
  int fd = -1;
  Endpoint self{};
  peer::Peer core;
  bool answered = false;
  int connected = 0;
  std::set<Endpoint> accepted;  // each peer is accepted once: no retries by the application

  Node(int fd_, Endpoint self_, Endpoint relay, std::uint64_t seed)
      : fd(fd_), self(self_), core({.relays = {relay}, .port = self_.port, .probe_seed = seed}) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    if (fd >= 0) ::close(fd);
  }

  // Sends what `actions` asks, accepts every offer; counts what it sent.
  void perform(peer::Actions actions, Clock::time_point now, std::uint64_t& sent) {
    for (const peer::Outgoing& out : actions.sends) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(out.to.port);
      std::memcpy(&to.sin_addr.s_addr, out.to.ip.ipv4().data(), 4);
      (void)::sendto(fd, out.data.data(), out.data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
      ++sent;
    }
    for (const peer::Event& event : actions.events) {
      if (std::holds_alternative<peer::RelayAnswered>(event)) answered = true;
      if (std::holds_alternative<peer::Connected>(event)) ++connected;
      const auto* offer = std::get_if<peer::Offered>(&event);
      if (offer != nullptr && accepted.insert(offer->peer).second) {
        perform(core.accept(offer->introduction, now), now, sent);
      }
    }
  }

  void drain(Clock::time_point now, std::uint64_t& sent) {
    std::array<std::byte, 2048> buffer;
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) return;
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), &from.sin_addr.s_addr, 4);
      const Endpoint source{.ip = ip, .port = ntohs(from.sin_port)};
      perform(core.receive(std::span(buffer).first(static_cast<std::size_t>(n)), source, now), now,
              sent);
    }
  }
};

}  // namespace

std::optional<HubResult> run_hub(std::uint16_t relay_port, int spokes, double limit_seconds) {
  const Endpoint relay = endpoint_of(0x7F000001, relay_port);
  std::vector<std::unique_ptr<Node>> nodes;  // [0] is the hub
  for (int i = 0; i <= spokes; ++i) {
    const std::uint32_t address =
        i == 0 ? 0x7F000002 : 0x7F010000 | static_cast<std::uint32_t>((i / 250) << 8 | (i % 250 + 1));
    std::uint16_t port = 0;
    const int fd = bound_socket(address, port);
    if (fd < 0) return std::nullopt;
    nodes.push_back(std::make_unique<Node>(fd, endpoint_of(address, port), relay,
                                           0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(i + 1)));
  }
  std::uint64_t sent = 0;
  const auto step = [&](Clock::duration wait) {
    std::vector<pollfd> fds;
    for (const auto& node : nodes) fds.push_back({.fd = node->fd, .events = POLLIN, .revents = 0});
    (void)::poll(fds.data(), fds.size(),
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if ((fds[i].revents & POLLIN) != 0) nodes[i]->drain(now, sent);
      if (nodes[i]->core.next_tick() <= now) nodes[i]->perform(nodes[i]->core.tick(now), now, sent);
    }
  };
  Clock::time_point now = Clock::now();
  for (auto& node : nodes) node->perform(node->core.start(now), now, sent);
  const Clock::time_point registering = Clock::now();
  while (!std::ranges::all_of(nodes, [](const auto& n) { return n->answered; })) {
    if (Clock::now() - registering > 10s) return std::nullopt;
    step(1ms);
  }
  const Endpoint hub = nodes[0]->self;
  sent = 0;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    nodes[i]->perform(nodes[i]->core.connect(hub, start), start, sent);
  }
  const auto limit = std::chrono::duration<double>(limit_seconds);
  const auto done = [&] {
    if (nodes[0]->connected < spokes) return false;
    return std::all_of(nodes.begin() + 1, nodes.end(), [](const auto& n) { return n->connected > 0; });
  };
  Clock::time_point last = start;
  while (!done() && Clock::now() - start < limit) {
    step(1ms);
    last = Clock::now();
  }
  HubResult result;
  result.spokes = spokes;
  result.connected = static_cast<int>(
      std::count_if(nodes.begin() + 1, nodes.end(), [](const auto& n) { return n->connected > 0; }));
  result.connected = std::min(result.connected, nodes[0]->connected);
  result.seconds = std::chrono::duration<double>(last - start).count();
  result.sent = sent;
  return result;
}

std::vector<CostResult> run_peer_cost() {
  std::vector<CostResult> results;
  const Endpoint relay = endpoint_of(0xC6336401, 14763);
  for (const std::size_t count : {std::size_t{10}, std::size_t{1000}, std::size_t{20000}}) {
    peer::Peer core({.relays = {relay}, .port = 4001, .probe_seed = 1});
    const Clock::time_point t0 = Clock::now();
    (void)core.start(t0);
    std::vector<Endpoint> peers;
    for (std::size_t n = 0; n < count; ++n) {
      const peer::Introduction intro{
          .port = static_cast<std::uint16_t>(1024 + n % 60000),
          .nat_port = static_cast<std::uint16_t>(1024 + n % 60000),
          .ip = {10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)}};
      (void)core.accept(intro, t0);
      (void)core.receive(peer::peer_datagram(peer::PeerKind::answer), peer::direct_endpoint(intro),
                         t0);
      peers.push_back(peer::direct_endpoint(intro));
    }
    std::mt19937 random(5);
    std::vector<Endpoint> order(1 << 18);
    for (Endpoint& e : order) e = peers[random() % peers.size()];
    const auto answer = peer::peer_datagram(peer::PeerKind::answer);
    std::size_t work = 0;
    // The best of 5 passes, as a shared machine slows some.
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
      const auto begin = std::chrono::steady_clock::now();
      for (const Endpoint& from : order) work += core.receive(answer, from, t0).sends.size();
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin)
              .count() /
          static_cast<double>(order.size());
      best = pass == 0 ? ns : std::min(best, ns);
    }
    if (work != 0) return {};  // an answer asks for nothing
    results.push_back({.peers = count, .ns_per_datagram = best});
  }
  return results;
}

std::optional<ProcessFloodResult> run_process_flood(double seconds) {
  // A relay endpoint that nobody serves: the session registers there in vain.
  std::uint16_t unused = 0;
  const int placeholder = bound_socket(0x7F000001, unused);
  if (placeholder < 0) return std::nullopt;
  auto opened = peer::Session::open(endpoint_of(0x7F000001, unused));
  if (!std::holds_alternative<peer::Session>(opened)) {
    ::close(placeholder);
    return std::nullopt;
  }
  peer::Session session = std::get<peer::Session>(std::move(opened));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  const auto flood = [&] {
    std::uint16_t port = 0;
    const int fd = bound_socket(0x7F000003, port);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(session.port());
    to.sin_addr.s_addr = htonl(0x7F000001);
    const auto hello = peer::peer_datagram(peer::PeerKind::hello);
    std::uint64_t count = 0;
    // Bounded in count as in time.
    while (!stop.load(std::memory_order_relaxed) && count < 50'000'000) {
      if (::sendto(fd, hello.data(), hello.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) > 0) {
        ++count;
      }
    }
    flooded += count;
    ::close(fd);
  };
  std::thread flooder(flood);
  ProcessFloodResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(seconds);
  const auto cpu_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  while (std::chrono::steady_clock::now() - start < limit) {
    const auto before = std::chrono::steady_clock::now();
    const double cpu_before = cpu_ms();
    (void)session.process();
    result.longest_cpu_ms = std::max(result.longest_cpu_ms, cpu_ms() - cpu_before);
    const auto took = std::chrono::steady_clock::now() - before;
    result.longest_ms =
        std::max(result.longest_ms, std::chrono::duration<double, std::milli>(took).count());
    ++result.calls;
  }
  stop = true;
  flooder.join();
  result.flooded = flooded.load();
  result.seconds = seconds;

  // What a flood leaves behind: kBacklog datagrams waiting, then one call.
  constexpr int kBacklog = 8000;
  const int buffer = 16 << 20;  // the system caps it at net.core.rmem_max
  (void)::setsockopt(session.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::uint16_t port = 0;
  const int fd = bound_socket(0x7F000003, port);
  if (fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(session.port());
    to.sin_addr.s_addr = htonl(0x7F000001);
    const auto hello = peer::peer_datagram(peer::PeerKind::hello);
    for (int i = 0; i < kBacklog; ++i) {
      (void)::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    const double cpu_before = cpu_ms();
    (void)session.process();
    result.backlog_cpu_ms = cpu_ms() - cpu_before;
    result.backlog = kBacklog;
  }
  ::close(placeholder);
  return result;
}

}  // namespace kestrum::bench
