// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the datagram handler and the registry: a sequence of datagrams of any
// length and content from a handful of loopback clients, with expiry passes at
// chosen instants in between, and the registry's invariants checked after each
// step.
//
// The input is a series of steps, each opened by one byte `op`:
//   op & 0xC0 == 0xC0  an expiry pass at `start` - 10 s + the next two bytes
//                      (big-endian) in milliseconds, `start` being when the
//                      input began;
//   otherwise          a datagram from 127.0.0.(1 + (op & 3)), source port
//                      kSourcePorts[op >> 2 & 3], whose length is
//                      kLengths[op >> 4 & 7], or the next two bytes modulo
//                      4097 when op & 0x80; its bytes follow (fewer when the
//                      input ends first).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "relay/handler.h"
#include "relay/registry.h"
#include "relay/udp_socket.h"

namespace kestrum {
namespace {

constexpr std::uint16_t kSourcePorts[] = {1, 500, 40000, 65535};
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

// A UDP socket on 127.0.0.1 shut down for writing: every send the handler
// makes fails with EPIPE, so no fuzzed datagram leaves the process. Checked
// once by sending to itself.
const UdpSocket& mute_socket() {
  static const UdpSocket socket = [] {
    UdpSocket s;
    CHECK(s.bind(0, INADDR_LOOPBACK) == 0);
    ::shutdown(s.fd(), SHUT_WR);  // ENOTCONN for an unconnected socket, yet it takes effect
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(s.local_port());
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char probe = 0;
    CHECK(::sendto(s.fd(), &probe, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) ==
              -1 &&
          errno == EPIPE);
    return s;
  }();
  return socket;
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

void send_datagram(Connections& connections, std::span<const std::uint8_t> data,
                   std::uint8_t source, std::uint16_t source_port) {
  sockaddr_storage addr{};
  auto& from = reinterpret_cast<sockaddr_in&>(addr);
  from.sin_family = AF_INET;
  from.sin_port = htons(source_port);
  const Ipv4 sender_ip{{127, 0, 0, source}};
  std::memcpy(&from.sin_addr.s_addr, sender_ip.octets.data(), 4);

  const std::size_t before = entry_count(connections);
  const Clock::time_point sent = Clock::now();
  handle_packet(mute_socket(), connections, std::as_bytes(data), addr);
  check_invariants(connections);

  const std::size_t after = entry_count(connections);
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

void flush(Connections& connections, Clock::time_point now) {
  std::size_t fresh = 0;
  for (const Ipv4 ip : connections.addresses()) {
    for (const Connection& c : connections.list(ip))
      fresh += now - c.time <= kExpiryTimeout ? 1 : 0;
  }
  flush_old_connections(connections, now);
  check_invariants(connections);
  CHECK(entry_count(connections) == fresh);
}

}  // namespace
}  // namespace kestrum

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);  // as the relay does at start
  // No logger is installed: log calls return before formatting, so that the
  // fuzzer's time goes to the handler and the registry.
  (void)kestrum::mute_socket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  Reader in{{data, size}};
  Connections connections;
  const Clock::time_point start = Clock::now();
  while (!in.rest.empty()) {
    const std::uint8_t op = in.byte();
    if ((op & 0xC0) == 0xC0) {
      flush(connections, start - std::chrono::seconds(10) + std::chrono::milliseconds(in.u16()));
      continue;
    }
    const std::size_t length =
        (op & 0x80) != 0 ? in.u16() % (kMaxDatagram + 1) : kLengths[op >> 4 & 7];
    send_datagram(connections, in.take(length), static_cast<std::uint8_t>(1 + (op & 3)),
                  kSourcePorts[op >> 2 & 3]);
  }
  return 0;
}
