// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the relay's state as `main` drives it: a sequence of datagrams of any
// length and content from a handful of clients, some of them forged to come
// from the relay's own socket addresses, handed to `handle_packet` on one
// `RelayState`, and turns of the server loop in between, on the fuzzer's
// clock, which run the expiry pass (whole or in slices, as the clock allows)
// and keep the counters' gauges. After each step the registry's invariants
// are checked, the counters against the registry and the replies made, that
// no reply goes to the relay itself, and after each pass that it dropped
// exactly the entries stale when it started. Replies are only collected,
// never sent. Each turn is checked to receive once, with the timeout a pass
// in progress or its absence calls for.
//
// The input is a series of steps, each opened by one byte `op`:
//   op & 0xC0 == 0xC0  a turn of the server loop, after the clock moves on by
//                      the next two bytes (big-endian) in milliseconds; each
//                      reading of the clock during the turn moves it on by
//                      (op & 0x3F) * 100 us, which decides how many slices a
//                      pass takes;
//   op & 0xE0 == 0xA0  a datagram on the IPv6 socket from kSources6[op & 3],
//                      source port kSourcePorts[op >> 2 & 3], whose length
//                      is kLengths6[b & 7] for the next byte b, or the two
//                      bytes after it modulo 4097 when b & 0x80; its bytes
//                      follow. It was sent to ::1 at kRelayPort;
//   otherwise          a datagram from kSources[op & 3], source port
//                      kSourcePorts[op >> 2 & 3], whose length is
//                      kLengths[op >> 4 & 7], or the next two bytes modulo
//                      4097 when op & 0x80; its bytes follow (fewer when the
//                      input ends first). It was sent to 127.0.0.1 at the
//                      relay's port kRelayPort, and arrives at the clock's time.
//
// An IPv6 datagram is checked as an IPv4 one is, against the IPv6 registry
// itself rather than a model: its echo, its entry, its introductions by the
// lookup's rule, that no reply goes to the relay, that the IPv4 registry is
// untouched, and the IPv6 counters against the registry and the replies.
//
// What lives across inputs is what costs to build and holds nothing of an
// input: the server loop and its socket, which it never reads (its receives
// are stood in for, and find nothing at once), and the buffers the checks
// reuse.
// Each input has a registry, budget and counters of its own, and finds the
// loop as if just built (see `Relay`).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "check.h"
#include "ops/notify.h"
#include "ops/server_loop.h"
#include "relay/handler.h"
#include "relay/own_address.h"
#include "relay/registry.h"
#include "relay/reply.h"
#include "relay/state.h"
#include "relay/udp_socket.h"
#include "support/stepping_clock.h"

namespace kestrum {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::uint16_t kRelayPort = 40000;
constexpr Ipv4 kRelayIp{{127, 0, 0, 1}};
constexpr Ipv4 kInterface{{192, 0, 2, 1}};  // the relay's address on an interface
// Two of the relay's own addresses, another host and a second loopback one:
// the only addresses the registry can hold.
constexpr Ipv4 kSources[] = {kRelayIp, kInterface, {{203, 0, 113, 5}}, {{127, 0, 0, 2}}};
constexpr std::uint16_t kSourcePorts[] = {1, 500, kRelayPort, 65535};
constexpr std::size_t kLengths[] = {0, 1, 2, 3, 7, 8, 8, 9};
constexpr std::size_t kMaxDatagram = 4096;
// The IPv6 socket's: the relay's own loopback and interface addresses and two
// other hosts, of different /64s.
const Ipv6 kRelayIp6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Ipv6 kInterface6{0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Ipv6 kSources6[] = {kRelayIp6, kInterface6,
                          {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
                          {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}};
constexpr std::size_t kLengths6[] = {0, 1, 2, 3, 8, 19, 20, 20};
// Every this many passes, and at the input's end, the registry's check scans
// every slot too.
constexpr std::size_t kEveryCheckPasses = 8;
// Where every input's clock starts: far enough from the epoch that an entry
// 15 s old is after it.
constexpr Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

// The loop's clock: the time the input has reached, moved on by `step` at
// each reading.
using FuzzClock = testing::SteppingClock;

// The input as a stream of bytes; reads past its end give nothing.
struct Reader {
  std::span<const std::uint8_t> rest;

  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    const std::uint8_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::span<const std::uint8_t> taken = rest.first(std::min(n, rest.size()));
    rest = rest.subspan(taken.size());
    return taken;
  }
};

// The loop's socket, opened once: bound to a loopback port and connected to
// itself, so that no datagram from elsewhere could reach it. The loop never
// reads it (see `FakeCalls`), and sends nothing on it: replies are made by
// the handler the run calls itself.
const UdpSocket& loop_socket() {
  static const UdpSocket socket = [] {
    UdpSocket s;
    CHECK(!s.bind(0, INADDR_LOOPBACK));
    const sockaddr_in self = to_sockaddr(kRelayIp, s.local_port());
    CHECK(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0);
    CHECK(::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK) == 0);
    return s;
  }();
  return socket;
}

// What the loop asks of its socket, without a system call: the receive
// timeout it sets is kept, for the checks, and each receive finds nothing,
// as a receive on the socket above would, at once.
struct FakeCalls {
  static inline std::optional<std::chrono::microseconds> timeout;  // the last one set
  static inline std::uint64_t receives = 0;

  static OsError set_receive_timeout(const UdpSocket& socket, std::chrono::microseconds t) {
    CHECK(&socket == &loop_socket());
    timeout = t;
    return {};
  }
  static OsError receive_batch(const UdpSocket& socket, ReceiveBatch& batch) {
    CHECK(&socket == &loop_socket() && batch.size() == 0);
    ++receives;
    return {};
  }
  static constexpr ServerLoop::SocketCalls kCalls{.set_receive_timeout = &set_receive_timeout,
                                                   .receive_batch = &receive_batch};
};

// Whether a datagram to `to` would reach the relay's socket: its port at
// 127.0.0.0/8, 0.0.0.0 or its interface's address.
bool reaches_relay(const sockaddr_in& to) {
  const Ipv4 ip = to_ipv4(to.sin_addr);
  return ntohs(to.sin_port) == kRelayPort &&
         (ip.octets[0] == 127 || ip == Ipv4{} || ip == kInterface);
}

bool reaches_relay(const sockaddr_in6& to) {
  const Ipv6 ip = to_ipv6(to.sin6_addr);
  return ntohs(to.sin6_port) == kRelayPort &&
         (ip == kRelayIp6 || ip == Ipv6{} || ip == kInterface6);
}

bool goes_to(const Reply6& reply, const Ipv6& ip, std::uint16_t port) {
  return to_ipv6(reply.to.sin6_addr) == ip && ntohs(reply.to.sin6_port) == port;
}

// The entries of one address, reused from step to step.
std::vector<Connection>& list_of(const Connections& connections, Ipv4 ip) {
  static std::vector<Connection> list;
  connections.list(ip, list);
  return list;
}

// No entry under another address; no declared port twice.
void check_list(Ipv4 ip, std::span<const Connection> list) {
  static std::bitset<65536> seen;  // the ports of the list at hand; clear between lists
  for (const Connection& c : list) {
    CHECK(c.ip == ip);
    CHECK(!seen.test(c.port));
    seen.set(c.port);
  }
  for (const Connection& c : list) seen.reset(c.port);
}

std::optional<Connection> find_by_port(std::span<const Connection> list, std::uint16_t port) {
  for (const Connection& c : list) {
    if (c.port == port) return c;
  }
  return std::nullopt;
}

// What the registry should hold: for each address of kSources, the declared
// ports registered and when each was last registered (an entry's NAT-mapped
// port is checked as it is registered). Large, so built once and cleared
// port by port.
struct Model {
  std::array<std::bitset<65536>, std::size(kSources)> known;
  std::array<std::array<Clock::time_point, 65536>, std::size(kSources)> time;
  std::array<std::vector<std::uint16_t>, std::size(kSources)> ports;  // the known ones

  void clear(std::size_t source) {
    for (const std::uint16_t port : ports[source]) known[source].reset(port);
    ports[source].clear();
  }
  void set(std::size_t source, std::uint16_t port, Clock::time_point at) {
    if (!known[source].test(port)) {
      known[source].set(port);
      ports[source].push_back(port);
    }
    time[source][port] = at;
  }
  [[nodiscard]] std::size_t clients() const {
    std::size_t n = 0;
    for (const auto& p : ports) n += p.size();
    return n;
  }
  [[nodiscard]] std::size_t addresses() const {
    return static_cast<std::size_t>(std::ranges::count_if(ports, [](const auto& p) { return !p.empty(); }));
  }
};

std::optional<std::size_t> source_index(Ipv4 ip) {
  const auto* found = std::ranges::find(kSources, ip);
  if (found == std::end(kSources)) return std::nullopt;
  return static_cast<std::size_t>(found - std::begin(kSources));
}

std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}

bool goes_to(const Reply& reply, Ipv4 ip, std::uint16_t port) {
  return to_ipv4(reply.to.sin_addr) == ip && ntohs(reply.to.sin_port) == port;
}

// The relay and its server loop, as main holds them, built once: a loop owns
// a receive buffer of a few hundred kilobytes, too dear to build per input.
// Each input gets a fresh registry, budget and counters, and the loop in the
// state of one just built: its last pass and its last reading of the
// interfaces' addresses at the instant the input starts.
struct Relay {
  // The budget is off: the checks expect every datagram to be handled.
  RelayState relay{.own = {.port = kRelayPort,
                           .interfaces = {kInterface},
                           .interfaces6 = {kInterface6}},
                   .connections = {},
                   .budget = Budget(std::nullopt),
                   .counters = {}};
  Notifier notifier{nullptr, {}, kStart};  // never sends
  std::optional<ServerLoop> loop;

  // Readies the relay for an input, and returns when the input starts.
  Clock::time_point start_input() {
    // In place: assigning a fresh registry would map a table for the
    // moved-from one too.
    std::destroy_at(&relay.connections);
    std::construct_at(&relay.connections);
    // The IPv6 registry only after an input that used it: most inputs do
    // not, and a fresh one costs a mapping.
    if (std::exchange(ipv6_used, false)) {
      std::destroy_at(&relay.connections6);
      std::construct_at(&relay.connections6);
    }
    relay.budget = Budget(std::nullopt);
    FuzzClock::step = {};
    addresses_read = false;
    // Clock readings stay far from overflowing: the loop is built afresh,
    // at kStart, when they have come a century from it.
    if (!loop || FuzzClock::now - kStart > std::chrono::hours(24 * 365 * 100)) {
      FuzzClock::now = kStart;
      loop.emplace(loop_socket(), relay, notifier, read_addresses, &FuzzClock::read,
                   FakeCalls::kCalls);
    } else {
      // Both schedules are due: a turn on the empty registry runs a whole
      // pass and reads the addresses, at one instant.
      FuzzClock::now += kExpiryTimeout + std::chrono::seconds(1);
      CHECK(!loop->turn());
      CHECK(relay.counters.expiry_passes.get() != 0 && !relay.connections.expiring());
    }
    std::destroy_at(&relay.counters);
    std::construct_at(&relay.counters);
    return FuzzClock::now;
  }

  // The interface's address at an input's first reading; the later ones
  // fail, as a netlink dump may, and the loop keeps the address it has. Both
  // ways of a refresh are taken in every input, and a turn that reads them
  // allocates nothing.
  static inline bool addresses_read = false;
  static std::optional<std::vector<Ipv4>> read_addresses() {
    if (std::exchange(addresses_read, true)) return std::nullopt;
    return std::vector<Ipv4>{kInterface};
  }

  // Whether the input at hand has sent an IPv6 datagram.
  static inline bool ipv6_used = false;

  // What the checks reuse.
  std::vector<Reply> replies;
  std::vector<Reply6> replies6;
  std::vector<Connection6> list6;
  Model model;
};

// One input's run on the relay, and what the checks keep of it.
struct Run {
  RelayState& relay;
  ServerLoop& loop;
  std::vector<Reply>& replies;  // the handler's, reused
  std::vector<Reply6>& replies6;
  std::vector<Connection6>& list6;
  Model& model;
  std::uint64_t replies_made = 0;
  std::uint64_t replies6_made = 0;

  // The pass in progress, as the loop's schedule has it: when the last one
  // ended, when this one started, the time its slices took so far.
  Clock::time_point last_pass_end;
  Clock::time_point pass_now{};
  Clock::duration pass_work{};
  Clock::duration longest_pass{};
  std::size_t passes_ended = 0;

  // `start` is what `shared.start_input()` returned.
  Run(Relay& shared, Clock::time_point start)
      : relay(shared.relay),
        loop(*shared.loop),
        replies(shared.replies),
        replies6(shared.replies6),
        list6(shared.list6),
        model(shared.model),
        last_pass_end(start) {
    for (std::size_t i = 0; i < std::size(kSources); ++i) model.clear(i);
  }

  // Whether the pass in progress may already have dropped the entry: it was
  // stale when the pass started.
  [[nodiscard]] bool may_be_gone(std::size_t source, std::uint16_t port) const {
    return relay.connections.expiring() && model.known[source].test(port) &&
           pass_now - model.time[source][port] > kExpiryTimeout;
  }

  // The counters agree with the registry and with the replies made: one per
  // probe, two per introduction; the registry's counts with the model's. The
  // gauges are set again when a pass ends: while one is in progress they, and
  // the model, may still count what it has dropped.
  void check_counts() const {
    const RelayCounters& counters = relay.counters;
    const Connections& connections = relay.connections;
    if (connections.expiring()) {
      CHECK(counters.clients.get() >= connections.client_count());
      CHECK(model.clients() >= connections.client_count());
    } else {
      CHECK(counters.clients.get() == connections.client_count());
      CHECK(counters.addresses.get() == connections.address_count());
      CHECK(model.clients() == connections.client_count());
      CHECK(model.addresses() == connections.address_count());
    }
    CHECK(replies_made == counters.probes.get() + 2 * counters.introductions.get());
    CHECK(counters.introductions.get() + counters.unknown_targets.get() ==
          counters.introduction_requests.get());
  }

  // The lookup's rule: the first entry whose declared port matches, else the
  // first whose NAT-mapped port does. Returns what it found. Only an address
  // of kSources can have entries; a declared port the model knows (and no
  // pass may have dropped) is found without reading the list.
  std::optional<Connection> check_lookup(Ipv4 ip, std::uint16_t port) const {
    const Connection* found = find_target(relay.connections, ip, port);
    const std::optional<std::size_t> source = source_index(ip);
    if (!source) {
      CHECK(found == nullptr);
      return std::nullopt;
    }
    if (model.known[*source].test(port) && !may_be_gone(*source, port)) {
      CHECK(found != nullptr && found->ip == ip && found->port == port &&
            found->time == model.time[*source][port]);
      return *found;
    }
    const std::vector<Connection>& list = list_of(relay.connections, ip);
    std::optional<Connection> want = find_by_port(list, port);
    for (auto c = list.begin(); !want && c != list.end(); ++c) {
      if (c->nat_port == port) want = *c;
    }
    CHECK((found != nullptr) == want.has_value() && (!want || *found == *want));
    return want;
  }

  // A datagram from kSources[source] at `source_port`.
  void datagram(std::span<const std::uint8_t> data, std::size_t source,
                std::uint16_t source_port) {
    Connections& connections = relay.connections;
    const Ipv4 sender_ip = kSources[source];
    sockaddr_storage addr{};
    reinterpret_cast<sockaddr_in&>(addr) = to_sockaddr(sender_ip, source_port);

    const bool registers = data.size() == 2 || data.size() == 8;
    const std::uint16_t port = registers ? read_u16(data, 0) : 0;
    const bool known = registers && model.known[source].test(port);
    const bool uncertain = registers && may_be_gone(source, port);
    const std::size_t before = connections.client_count();
    const Clock::time_point sent = FuzzClock::now;
    replies.clear();
    handle_packet(relay, Datagram{std::as_bytes(data), addr, kRelayIp}, sent, replies);
    replies_made += replies.size();
    const std::size_t after = connections.client_count();
    for (const Reply& reply : replies) CHECK(!reaches_relay(reply.to));

    if (reaches_relay(to_sockaddr(sender_ip, source_port))) {
      CHECK(replies.empty() && after == before);
      check_counts();
      return;
    }
    if (data.size() == 1) {
      CHECK(replies.size() == 1 && replies[0].data()[0] == std::byte{data[0]});
      CHECK(goes_to(replies[0], sender_ip, source_port));
    }
    if (!registers) {
      CHECK(after == before);
      check_counts();
      return;
    }
    // A new entry exactly when the port was not registered, or when a pass
    // in progress may have dropped it.
    CHECK(after == before || after == before + 1);
    if (!uncertain) CHECK((after == before + 1) == !known);
    model.set(source, port, sent);
    check_counts();
    const Connection* sender = connections.find(sender_ip, port);
    CHECK(sender != nullptr && sender->ip == sender_ip && sender->port == port &&
          sender->nat_port == source_port && sender->time == sent);
    if (data.size() == 2) {
      CHECK(replies.empty());
      return;
    }
    Ipv4 target_ip;
    std::memcpy(target_ip.octets.data(), data.data() + 2, 4);
    // The sender's introduction first, then the target's.
    if (const std::optional<Connection> target = check_lookup(target_ip, read_u16(data, 6))) {
      CHECK(replies.size() == 2 && goes_to(replies[0], sender_ip, source_port) &&
            goes_to(replies[1], target->ip, target->nat_port));
    } else {
      CHECK(replies.empty());
    }
  }

  // A datagram on the IPv6 socket from kSources6[source] at `source_port`.
  void datagram6(std::span<const std::uint8_t> data, std::size_t source,
                 std::uint16_t source_port) {
    Relay::ipv6_used = true;
    const Connections6& connections = relay.connections6;
    const RelayCounters::Ipv6Counters& counters = relay.counters.ipv6;
    const Ipv6& sender_ip = kSources6[source];
    const sockaddr_in6 addr = to_sockaddr6(sender_ip, source_port);
    const std::size_t before = connections.client_count();
    const std::size_t ipv4_before = relay.connections.client_count();
    const std::uint64_t created_before = counters.clients.get();
    const Clock::time_point sent = FuzzClock::now;
    replies6.clear();
    handle_packet(relay,
                  Datagram6{.bytes = std::as_bytes(data), .source = addr, .destination = kRelayIp6},
                  sent, replies6);
    replies6_made += replies6.size();
    const std::size_t after = connections.client_count();
    for (const Reply6& reply : replies6) CHECK(!reaches_relay(reply.to));
    CHECK(relay.connections.client_count() == ipv4_before);
    CHECK(replies6_made == counters.probes.get() + 2 * counters.introductions.get());
    CHECK(counters.introductions.get() + counters.unknown_targets.get() ==
          counters.introduction_requests.get());
    // Counted exactly when an entry was added.
    CHECK(after - before == counters.clients.get() - created_before);
    CHECK(counters.addresses.get() == connections.address_count() || after == before);

    const bool registers = data.size() == 2 || data.size() == kRequest6Size;
    if (reaches_relay(addr) || !registers) {
      CHECK(after == before);
      if (reaches_relay(addr)) {
        CHECK(replies6.empty());
      } else if (data.size() == 1) {
        CHECK(replies6.size() == 1 && replies6[0].data()[0] == std::byte{data[0]} &&
              goes_to(replies6[0], sender_ip, source_port));
      } else {
        CHECK(replies6.empty());
      }
      return;
    }
    CHECK(after == before || after == before + 1);
    const Connection6* sender = connections.find(sender_ip, read_u16(data, 0));
    CHECK(sender != nullptr && sender->ip == sender_ip && sender->port == read_u16(data, 0) &&
          sender->nat_port == source_port && sender->time == sent);
    if (data.size() == 2) {
      CHECK(replies6.empty());
      return;
    }
    Ipv6 target_ip;
    std::memcpy(target_ip.data(), data.data() + 2, 16);
    const std::uint16_t target_port = read_u16(data, 18);
    // The lookup's rule, on the list.
    connections.list(target_ip, list6);
    std::optional<Connection6> want;
    for (const Connection6& c : list6) {
      CHECK(c.ip == target_ip);
      if (!want && c.port == target_port) want = c;
    }
    for (auto c = list6.begin(); !want && c != list6.end(); ++c) {
      if (c->nat_port == target_port) want = *c;
    }
    if (want) {
      CHECK(replies6.size() == 2 && goes_to(replies6[0], sender_ip, source_port) &&
            goes_to(replies6[1], want->ip, want->nat_port));
      CHECK(kestrum::read_u16(replies6[0].data(), 0) == want->port &&
            kestrum::read_u16(replies6[0].data(), 2) == want->nat_port &&
            introduction6_ip(replies6[0].data()) == want->ip);
      CHECK(introduction6_ip(replies6[1].data()) == sender_ip);
    } else {
      CHECK(replies6.empty());
    }
  }

  // The registry holds what the model does, each entry with its time, in
  // lists of one address each with no declared port twice. After a pass
  // (`pass` set), exactly the entries fresh when it started: one stale then,
  // and refreshed since, is stamped after it and so fresh. The model then
  // forgets what the pass dropped. A source where the model expects no
  // entry is not read: the counts, against the sum of the lists read, show
  // that it has none and that no other address has any. `every` adds the
  // scan of every slot for addresses besides those of kSources, which does
  // not rest on the counts, and reads every source's list.
  void check_registry(bool pass, bool every) {
    const Connections& connections = relay.connections;
    std::size_t clients = 0;
    std::size_t addresses = 0;
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
      std::size_t want = 0;
      for (const std::uint16_t port : model.ports[i]) {
        want += !pass || pass_now - model.time[i][port] <= kExpiryTimeout ? 1 : 0;
      }
      if (want == 0 && !every) {
        model.clear(i);
        continue;
      }
      const std::vector<Connection>& list = list_of(connections, kSources[i]);
      check_list(kSources[i], list);
      clients += list.size();
      addresses += list.empty() ? 0 : 1;
      CHECK(list.size() == want);
      for (const Connection& c : list) {
        CHECK(model.known[i].test(c.port) && model.time[i][c.port] == c.time);
      }
      if (pass) {
        model.clear(i);
        for (const Connection& c : list) model.set(i, c.port, c.time);
      }
    }
    CHECK(clients == connections.client_count());
    CHECK(addresses == connections.address_count());
    if (!every) return;
    const std::vector<Ipv4> all = connections.addresses();
    CHECK(all.size() == connections.address_count());
    for (const Ipv4 ip : all) CHECK(source_index(ip));
  }

  // A turn of the loop with the clock moved on by `advance`, each reading
  // moving it on by `step`: a pass starts when more than kExpiryTimeout has
  // passed since the last one ended; a pass in progress takes a slice.
  void turn(Clock::duration advance, Clock::duration step) {
    Connections& connections = relay.connections;
    const RelayCounters& counters = relay.counters;
    FuzzClock::now += advance;
    FuzzClock::step = step;
    const bool was_expiring = connections.expiring();
    const std::uint64_t passes = counters.expiry_passes.get();
    const std::size_t before = connections.client_count();
    const Clock::time_point now = FuzzClock::now;  // the turn's first reading
    const bool due = !was_expiring && now - last_pass_end > kExpiryTimeout;
    if (due) {
      pass_now = now;
      pass_work = {};
    }

    const std::uint64_t receives = FakeCalls::receives;
    CHECK(!loop.turn());
    CHECK(loop.received() == 0 && loop.replies().empty());
    // One receive a turn, waiting as long as a pass in progress allows.
    CHECK(FakeCalls::receives == receives + 1);
    CHECK(FakeCalls::timeout == (connections.expiring() ? kExpiryPoll : kReceiveTimeout));

    if (!was_expiring && !due) {
      // Nothing for the loop to do but wait.
      CHECK(!connections.expiring() && counters.expiry_passes.get() == passes &&
            connections.client_count() == before);
      return;
    }
    // A slice ran, from the turn's first reading to the one after it; the
    // batch's reading came last, and the clock moved on after each.
    const Clock::time_point end = FuzzClock::now - 2 * step;
    pass_work += end - now;
    CHECK(connections.client_count() <= before);
    if (connections.expiring()) {
      CHECK(counters.expiry_passes.get() == passes);
      check_counts();
      return;
    }
    CHECK(counters.expiry_passes.get() == passes + 1);
    last_pass_end = end;
    longest_pass = std::max(longest_pass, pass_work);
    CHECK(counters.longest_expiry_pass_ns.get() ==
          static_cast<std::uint64_t>(std::chrono::nanoseconds(longest_pass).count()));
    ++passes_ended;
    check_registry(true, passes_ended % kEveryCheckPasses == 0);
    check_counts();
  }
};

}  // namespace
}  // namespace kestrum

// No logger is installed: log calls return before formatting, so that the
// fuzzer's time goes to the handler and the registry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  Reader in{{data, size}};
  static Relay relay;
  const Clock::time_point start = relay.start_input();
  Run run(relay, start);
  while (!in.rest.empty()) {
    const std::uint8_t op = in.byte();
    if ((op & 0xC0) == 0xC0) {
      const milliseconds advance(in.u16());
      run.turn(advance, microseconds(100) * (op & 0x3F));
      continue;
    }
    if ((op & 0xE0) == 0xA0) {
      const std::uint8_t kind = in.byte();
      const std::size_t length =
          (kind & 0x80) != 0 ? in.u16() % (kMaxDatagram + 1) : kLengths6[kind & 7];
      run.datagram6(in.take(length), op & 3, kSourcePorts[op >> 2 & 3]);
      continue;
    }
    const std::size_t length =
        (op & 0x80) != 0 ? in.u16() % (kMaxDatagram + 1) : kLengths[op >> 4 & 7];
    run.datagram(in.take(length), op & 3, kSourcePorts[op >> 2 & 3]);
  }
  // A pass left in progress has its checks when it ends; the input ends first.
  if (!run.relay.connections.expiring()) run.check_registry(false, true);
  return 0;
}
