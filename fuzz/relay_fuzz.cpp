// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the datagram handler and the registry: a sequence of datagrams of any
// length and content from a handful of clients, some of them forged to come
// from the relay's own socket addresses, with expiry passes at chosen instants
// in between. After each step the registry's invariants are checked, and that
// no reply goes to the relay itself. Replies are only collected, never sent.
//
// The input is a series of steps, each opened by one byte `op`:
//   op & 0xC0 == 0xC0  an expiry pass at `start` - 10 s + the next two bytes
//                      (big-endian) in milliseconds, `start` being when the
//                      input began;
//   otherwise          a datagram from kSources[op & 3], source port
//                      kSourcePorts[op >> 2 & 3], whose length is
//                      kLengths[op >> 4 & 7], or the next two bytes modulo
//                      4097 when op & 0x80; its bytes follow (fewer when the
//                      input ends first). It was sent to 127.0.0.1 at the
//                      relay's port kRelayPort.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "relay/handler.h"
#include "relay/own_address.h"
#include "relay/registry.h"
#include "relay/reply.h"

namespace kestrum {
namespace {

constexpr std::uint16_t kRelayPort = 40000;
constexpr Ipv4 kRelayIp{{127, 0, 0, 1}};
constexpr Ipv4 kInterface{{192, 0, 2, 1}};  // the relay's address on an interface
// Two of the relay's own addresses, another host and a second loopback one.
constexpr Ipv4 kSources[] = {kRelayIp, kInterface, {{203, 0, 113, 5}}, {{127, 0, 0, 2}}};
constexpr std::uint16_t kSourcePorts[] = {1, 500, kRelayPort, 65535};
constexpr std::size_t kLengths[] = {0, 1, 2, 3, 7, 8, 8, 9};
constexpr std::size_t kMaxDatagram = 4096;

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

const OwnAddresses& own() {
  static const OwnAddresses addresses{.port = kRelayPort, .interfaces = {kInterface}};
  return addresses;
}

// Whether a datagram to `to` would reach the relay's socket: its port at
// 127.0.0.0/8, 0.0.0.0 or its interface's address.
bool reaches_relay(const sockaddr_in& to) {
  const Ipv4 ip = to_ipv4(to.sin_addr);
  return ntohs(to.sin_port) == kRelayPort &&
         (ip.octets[0] == 127 || ip == Ipv4{} || ip == kInterface);
}

std::size_t entry_count(const Connections& connections) {
  std::size_t count = 0;
  for (const Ipv4 ip : connections.addresses()) count += connections.list(ip).size();
  CHECK(count == connections.client_count());
  return count;
}

// No empty list; every entry under its own address; no declared port twice
// in one list.
void check_invariants(const Connections& connections) {
  static std::bitset<65536> seen;  // the ports of the list at hand; clear between lists
  const std::vector<Ipv4> addresses = connections.addresses();
  CHECK(addresses.size() == connections.address_count());
  for (const Ipv4 ip : addresses) {
    const std::vector<Connection> list = connections.list(ip);
    CHECK(!list.empty());
    for (const Connection& c : list) {
      CHECK(c.ip == ip);
      CHECK(!seen.test(c.port));
      seen.set(c.port);
    }
    for (const Connection& c : list) seen.reset(c.port);
  }
}

std::optional<Connection> find_by_port(const Connections& connections, Ipv4 ip,
                                       std::uint16_t port) {
  for (const Connection& c : connections.list(ip)) {
    if (c.port == port) return c;
  }
  return std::nullopt;
}

// The lookup's rule: the first entry whose declared port matches, else the
// first whose NAT-mapped port does.
void check_lookup(const Connections& connections, Ipv4 ip, std::uint16_t port) {
  const Connection* found = find_target(connections, ip, port);
  const std::optional<Connection> by_port = find_by_port(connections, ip, port);
  if (by_port) {
    CHECK(found != nullptr && *found == *by_port);
    return;
  }
  for (const Connection& c : connections.list(ip)) {
    if (c.nat_port == port) {
      CHECK(found != nullptr && *found == c);
      return;
    }
  }
  CHECK(found == nullptr);
}

std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}

// The counters agree with the registry and with the replies made: one per
// probe, two per introduction.
void check_counters(const Connections& connections, const RelayCounters& counters,
                    std::uint64_t replies_made) {
  CHECK(counters.clients.get() == entry_count(connections));
  CHECK(counters.addresses.get() == connections.address_count());
  CHECK(replies_made == counters.probes.get() + 2 * counters.introductions.get());
  CHECK(counters.introductions.get() + counters.unknown_targets.get() ==
        counters.introduction_requests.get());
}

std::uint64_t replies_made = 0;

void send_datagram(RelayState& relay, std::span<const std::uint8_t> data, Ipv4 sender_ip,
                   std::uint16_t source_port) {
  Connections& connections = relay.connections;
  RelayCounters& counters = relay.counters;
  sockaddr_storage addr{};
  reinterpret_cast<sockaddr_in&>(addr) = to_sockaddr(sender_ip, source_port);

  const std::size_t before = entry_count(connections);
  const Clock::time_point sent = Clock::now();
  static std::vector<Reply> replies;
  replies.clear();
  handle_packet(relay, Datagram{std::as_bytes(data), addr, kRelayIp}, sent, replies);
  replies_made += replies.size();
  check_invariants(connections);
  check_counters(connections, counters, replies_made);
  for (const Reply& reply : replies) CHECK(!reaches_relay(reply.to));

  const std::size_t after = entry_count(connections);
  if (reaches_relay(to_sockaddr(sender_ip, source_port))) {
    CHECK(replies.empty() && after == before);
    return;
  }
  if (data.size() == 1) CHECK(replies.size() == 1 && replies[0].data()[0] == std::byte{data[0]});
  if (data.size() != 2 && data.size() != 8) {
    CHECK(after == before);
    return;
  }
  CHECK(after == before || after == before + 1);
  const std::optional<Connection> sender = find_by_port(connections, sender_ip, read_u16(data, 0));
  CHECK(sender && sender->nat_port == source_port && sender->time >= sent);
  if (data.size() == 8) {
    Ipv4 target_ip;
    std::memcpy(target_ip.octets.data(), data.data() + 2, 4);
    check_lookup(connections, target_ip, read_u16(data, 6));
  }
}

void flush(Connections& connections, RelayCounters& counters, Clock::time_point now) {
  std::size_t fresh = 0;
  for (const Ipv4 ip : connections.addresses()) {
    for (const Connection& c : connections.list(ip))
      fresh += now - c.time <= kExpiryTimeout ? 1 : 0;
  }
  counters.clients.subtract(flush_old_connections(connections, now));
  counters.addresses.set(connections.address_count());
  check_invariants(connections);
  CHECK(entry_count(connections) == fresh);
  check_counters(connections, counters, replies_made);
}

}  // namespace
}  // namespace kestrum

// No logger is installed: log calls return before formatting, so that the
// fuzzer's time goes to the handler and the registry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  Reader in{{data, size}};
  // The budget is off: the checks expect every datagram to be handled.
  RelayState relay{.own = own(), .connections = {}, .budget = Budget(std::nullopt), .counters = {}};
  replies_made = 0;
  const Clock::time_point start = Clock::now();
  while (!in.rest.empty()) {
    const std::uint8_t op = in.byte();
    if ((op & 0xC0) == 0xC0) {
      flush(relay.connections, relay.counters,
            start - std::chrono::seconds(10) + std::chrono::milliseconds(in.u16()));
      continue;
    }
    const std::size_t length =
        (op & 0x80) != 0 ? in.u16() % (kMaxDatagram + 1) : kLengths[op >> 4 & 7];
    send_datagram(relay, in.take(length), kSources[op & 3], kSourcePorts[op >> 2 & 3]);
  }
  return 0;
}
