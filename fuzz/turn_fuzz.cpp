// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the TURN client with whatever its server, or anyone at the server's
// endpoint, can send, in each state: the first byte picks the state a
// scripted server brings the client to (allocating without credentials,
// allocating with them, allocated with a bound channel, allocated with
// MESSAGE-INTEGRITY-SHA256) in its low two bits, and in the next one the
// family of the server, its relayed address and the first peer (IPv4 or
// IPv6); then records of [op, length, bytes]: a datagram
// as it is, a datagram the harness turns into a signed answer to the newest
// request (so that the answers' contents are explored past the integrity
// check), time passing, or the application sending (to a peer of either
// family).
//
// Checked: the client's own messages parse; nothing goes anywhere but the
// server; every Allocate asks for an IPv6 relayed address exactly when the
// server is IPv6; an allocation's relayed address is of the server's family;
// data comes out only while allocated and never longer than its
// datagram; a datagram not signed with the key never makes the allocation;
// a parsed message rewritten attribute by attribute reads back the same; and
// an address value that reads as an endpoint of either family is the value
// the writer writes for that endpoint.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "peer/turn.h"

namespace {

using namespace kestrum::peer;
using Bytes = std::vector<std::byte>;

// 2001:db8::`last`.
constexpr Address ipv6(std::uint8_t last) {
  return Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

constexpr Endpoint kServers[] = {{.ip = {203, 0, 113, 1}, .port = 3478},
                                 {.ip = ipv6(1), .port = 3478}};
constexpr Endpoint kRelayed[] = {{.ip = {203, 0, 113, 1}, .port = 50000},
                                 {.ip = ipv6(1), .port = 50000}};
constexpr Endpoint kPeers[] = {{.ip = {192, 0, 2, 9}, .port = 7000}, {.ip = ipv6(9), .port = 7000}};
const TurnCredentials kCredentials{.username = "alice", .password = "s3cret"};
constexpr std::string_view kRealm = "kestrum.test";

struct Harness {
  explicit Harness(int family) : family(family) {}

  int family;  // 0 IPv4, 1 IPv6
  Endpoint server = kServers[family];
  TurnClient client{server, kCredentials, 7};
  Clock::time_point now{};
  std::vector<Outgoing> out;
  Bytes last_request;  // the newest STUN request sent
  Bytes key;
  bool sha256 = false;

  void take_outgoing() {
    for (const auto& datagram : out) {
      CHECK(datagram.to == server);
      const bool channel_data =
          !datagram.data.empty() && (std::to_integer<unsigned>(datagram.data[0]) & 0xC0) == 0x40;
      if (channel_data) continue;
      const auto message = turn::parse(datagram.data);
      CHECK(message);
      if ((message->type & turn::kError) == 0) last_request = datagram.data;
      if (message->type == turn::kAllocate) {
        const auto asked = message->find(turn::kRequestedAddressFamily);
        CHECK(asked.has_value() == server.ip.is_ipv6());
        const Bytes ipv6_family{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}};
        CHECK(!asked || std::ranges::equal(*asked, ipv6_family));
      }
    }
    out.clear();
    check_relayed();
  }

  void check_relayed() const {
    const auto relayed = client.relayed();
    CHECK(!relayed || relayed->ip.family() == server.ip.family());
  }

  // An answer to the newest request: `klass`, the attributes, signed.
  Bytes answer(std::uint16_t klass, std::span<const std::byte> attributes, bool sign = true) {
    const auto request = turn::parse(last_request);
    CHECK(request);
    turn::MessageWriter writer(static_cast<std::uint16_t>(request->type | klass), request->id);
    // Attributes as on the wire (type, length, value, padding), the last one
    // cut to what is left.
    for (std::size_t at = 0; at + 4 <= attributes.size();) {
      const auto read16 = [&](std::size_t i) {
        return static_cast<std::uint16_t>(std::to_integer<unsigned>(attributes[i]) << 8 |
                                          std::to_integer<unsigned>(attributes[i + 1]));
      };
      const std::size_t length = std::min<std::size_t>(read16(at + 2), attributes.size() - at - 4);
      writer.add(read16(at), attributes.subspan(at + 4, length));
      at += 4 + (length + 3) / 4 * 4;
    }
    if (sign && !key.empty()) writer.add_integrity(key, sha256);
    return writer.add_fingerprint().bytes();
  }

  std::optional<TurnData> deliver(std::span<const std::byte> datagram) {
    auto data = client.receive(datagram, out, now);
    take_outgoing();
    return data;
  }

  // Brings the client to `state` 0 to 3 as a well-behaved server would.
  void reach(int state) {
    client.start(out, now);
    take_outgoing();
    if (state == 0) return;
    sha256 = state == 3;
    const std::string_view nonce = sha256 ? "obMatJos2gAAAnonce" : "nonce";
    turn::MessageWriter challenge(turn::kAllocate | turn::kError, turn::parse(last_request)->id);
    challenge.add(turn::kErrorCode, Bytes{std::byte{0}, std::byte{0}, std::byte{4}, std::byte{1}})
        .add(turn::kRealm, kRealm)
        .add(turn::kNonce, nonce);
    if (sha256) {
      challenge.add(turn::kPasswordAlgorithms,
                    Bytes{std::byte{0}, std::byte{2}, std::byte{0}, std::byte{0}});
    }
    deliver(challenge.add_fingerprint().bytes());
    key = turn::long_term_key(kCredentials.username, kRealm, kCredentials.password,
                              sha256 ? turn::kSha256 : turn::kMd5);
    if (state == 1) return;
    // Written under the request's transaction id, which the answer takes
    // and an IPv6 address is xored with.
    turn::MessageWriter attributes(0, turn::parse(last_request)->id);
    attributes.add_address(turn::kXorRelayedAddress, kRelayed[family]);
    deliver(answer(turn::kSuccess, std::span(attributes.bytes()).subspan(turn::kHeader)));
    CHECK(client.state() == TurnClient::State::allocated);
    CHECK(client.relayed() == kRelayed[family]);
    const Bytes hello{std::byte{'h'}};
    client.send(kPeers[family], hello, out, now);
    take_outgoing();  // the ChannelBind is last
    deliver(answer(turn::kSuccess, {}));
  }
};

// Any bytes as an address attribute's value: one that reads as an endpoint
// is what the writer writes for it (the reserved first byte aside).
void check_address(std::span<const std::byte> value) {
  const StunTransaction id = {std::byte{1}, std::byte{2},  std::byte{3},  std::byte{4},
                              std::byte{5}, std::byte{6},  std::byte{7},  std::byte{8},
                              std::byte{9}, std::byte{10}, std::byte{11}, std::byte{12}};
  const auto endpoint = turn::read_address(value, id);
  if (!endpoint) return;
  CHECK(value.size() == (endpoint->ip.is_ipv4() ? 8u : 20u));
  turn::MessageWriter writer(turn::kSend | turn::kIndication, id);
  writer.add_address(turn::kXorPeerAddress, *endpoint);
  const auto written = std::span(writer.bytes()).subspan(turn::kHeader + 4);
  CHECK(written.size() == value.size());
  CHECK(std::ranges::equal(written.subspan(1), value.subspan(1)));
}

// The parser's own properties on any bytes.
void check_parser(std::span<const std::byte> data) {
  const auto message = turn::parse(data);
  if (!message) return;
  CHECK(data.size() >= turn::kHeader && data.size() % 4 == 0);
  CHECK(message->count <= turn::Message::kMaxAttributes);
  const Bytes key{std::byte{1}};
  CHECK(!turn::integrity_holds(data, *message, {}, false) || message->integrity != 0);
  (void)turn::integrity_holds(data, *message, key, true);
  // Rewritten attribute by attribute, it reads back the same.
  if (message->integrity != 0 || message->integrity_sha256 != 0) return;
  turn::MessageWriter writer(message->type, message->id);
  for (std::size_t i = 0; i < message->count; ++i) {
    writer.add(message->attributes[i].first, message->attributes[i].second);
  }
  const auto again = turn::parse(writer.bytes());
  CHECK(again && again->count == message->count && again->type == message->type);
  for (std::size_t i = 0; i < message->count; ++i) {
    CHECK(again->attributes[i].first == message->attributes[i].first);
    CHECK(std::ranges::equal(again->attributes[i].second, message->attributes[i].second));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = std::as_bytes(std::span(data, size));
  check_parser(input);
  check_address(input);
  if (size == 0) return 0;
  Harness harness(std::to_integer<int>(input[0]) >> 2 & 1);
  const int state = std::to_integer<int>(input[0]) % 4;
  harness.reach(state);
  for (std::size_t at = 1; at + 2 <= size;) {
    const unsigned op = std::to_integer<unsigned>(input[at]);
    const std::size_t length =
        std::min<std::size_t>(std::to_integer<unsigned>(input[at + 1]), size - at - 2);
    const auto bytes = input.subspan(at + 2, length);
    at += 2 + length;
    const auto before = harness.client.state();
    switch (op % 4) {
      case 0: {
        const auto got = harness.deliver(bytes);
        CHECK(!got || harness.client.state() == TurnClient::State::allocated);
        CHECK(!got || got->data.size() <= bytes.size());
        // Only a signed answer allocates once credentials are in use.
        CHECK(!(before == TurnClient::State::allocating && state >= 1 &&
                harness.client.state() == TurnClient::State::allocated));
        break;
      }
      case 1: {
        if (harness.last_request.empty()) break;
        const std::uint16_t klass = (op & 4) != 0 ? turn::kError : turn::kSuccess;
        harness.deliver(harness.answer(klass, bytes, (op & 8) == 0));
        break;
      }
      case 2:
        harness.now += std::chrono::milliseconds(length * (op >> 2)) * 100;
        harness.client.tick(harness.out, harness.now);
        harness.take_outgoing();
        CHECK(harness.client.next_tick() > harness.now);
        break;
      case 3:
        harness.client.send(
            {.ip = kPeers[op >> 2 & 1].ip, .port = static_cast<std::uint16_t>(7000 + op % 3)},
            bytes, harness.out, harness.now);
        harness.take_outgoing();
        break;
    }
  }
  return 0;
}
