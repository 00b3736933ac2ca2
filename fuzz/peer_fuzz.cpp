// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the client library's peer logic, and how kestrum-peer shows text,
// with what another party can send: the input is a script of datagrams from
// the relay's endpoint and from six others (two of them IPv6), acceptances,
// messages, closes and the passing of time; the first byte chooses one relay
// or a set of three, in which the script's relay datagrams come from any
// member and STUN answers give the peer a public address, and with it a
// home; the next bit gives the peer a TURN server under the policy fallback,
// from whose endpoint some of the script's datagrams come; the next two add
// IPv6 relays, one or a set of two, whose datagrams (20-byte introductions of
// the IPv6 others among them) come as the IPv4 relays' do, and whose home an
// IPv6 STUN server's answers place. Checked: nothing is sent to
// an endpoint that is not accepted (or was closed since, or at another port
// of an accepted one's address, which may answer during its punch) but to
// the relays and the TURN server, a relay answers only by echoing a probe
// byte sent to it,
// hellos stay within the punch bounds, messages within their sizes, and the
// shown form of any message is valid UTF-8 without a
// single control character.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <kestrum/peer.hpp>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "peer/datagrams.h"
#include "peer/printable.h"
#include "peer/stun.h"

namespace {

using namespace kestrum::peer;

constexpr Endpoint kRelay{.ip = {198, 51, 100, 1}, .port = 14763};
constexpr std::array<Endpoint, 3> kSet = {
    {kRelay, {.ip = {198, 51, 100, 2}, .port = 14763}, {.ip = {198, 51, 100, 1}, .port = 14765}}};
// 2001:db8::`last`.
constexpr Address ipv6(std::uint8_t last) {
  std::array<std::uint8_t, 16> octets = {0x20, 0x01, 0x0d, 0xb8};
  octets[15] = last;
  return Address::ipv6(octets);
}
constexpr std::array<Endpoint, 2> kRelays6 = {
    {{.ip = ipv6(1), .port = 14763}, {.ip = ipv6(2), .port = 14763}}};
constexpr Endpoint kStunServer{.ip = {192, 0, 2, 50}, .port = 3478};
constexpr Endpoint kStunServer6{.ip = ipv6(50), .port = 3478};
constexpr Endpoint kTurnServer{.ip = {192, 0, 2, 80}, .port = 3478};
constexpr StunTransaction kTransaction{};
// Each at a port of its own: the checks know them by port.
constexpr std::array<Endpoint, 6> kOthers = {{{.ip = {203, 0, 113, 7}, .port = 31000},
                                              {.ip = {203, 0, 113, 7}, .port = 31001},
                                              {.ip = {192, 0, 2, 66}, .port = 4666},
                                              {.ip = {198, 51, 100, 1}, .port = 14764},
                                              {.ip = ipv6(7), .port = 31002},
                                              {.ip = ipv6(7), .port = 31003}}};
constexpr std::span<const Endpoint> kOthers4 = std::span(kOthers).first(4);
constexpr std::span<const Endpoint> kOthers6 = std::span(kOthers).last(2);

// The script's bytes, read one operation at a time; zeros once used up.
struct Script {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::vector<std::byte> bytes(std::size_t count) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < count && size > 0; ++i) out.push_back(std::byte{next()});
    return out;
  }
};

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

struct Checker {
  std::set<std::uint16_t> accepted;  // ports of kOthers' endpoints, accepted and not closed
  std::set<Address> addresses;  // of every introduction accepted
  std::set<std::uint16_t> connected;
  // Closing and accepting again starts a punch at once: the bounds on hellos
  // hold for what introductions can do, not for an application doing that.
  std::set<std::uint16_t> closed;
  // The moments of the hellos to each endpoint while it was not connected.
  std::map<std::uint16_t, std::vector<Clock::time_point>> punch_hellos;
  std::span<const Endpoint> relays;
  // Every probe byte sent to each relay, and the one-byte datagram last
  // received from a relay.
  std::map<Endpoint, std::set<std::byte>> probes;
  std::map<Endpoint, std::byte> latest_probe;
  std::optional<std::pair<Endpoint, std::byte>> last_echo;

  void check(const Actions& actions, Clock::time_point now) {
    for (const Outgoing& send : actions.sends) {
      if (std::ranges::find(relays, send.to) != relays.end()) {
        if (send.data.size() == 1) {
          probes[send.to].insert(send.data[0]);
          latest_probe[send.to] = send.data[0];
        }
        continue;
      }
      if (send.to == kStunServer || send.to == kStunServer6) {
        CHECK(send.data.size() == 20);
        continue;
      }
      if (send.to == kTurnServer) continue;  // the TURN client's, fuzzed on its own
      // An accepted peer, or another port of the address of one accepted.
      CHECK(accepted.contains(send.to.port) || addresses.contains(send.to.ip));
      const auto datagram = parse_peer_datagram(send.data);
      CHECK(datagram.has_value());
      if (datagram->kind == PeerKind::hello && !connected.contains(send.to.port)) {
        punch_hellos[send.to.port].push_back(now);
      }
    }
    for (const Event& event : actions.events) {
      if (const auto* relay = std::get_if<RelayAnswered>(&event)) {
        CHECK(std::ranges::find(relays, relay->relay) != relays.end());
        CHECK(last_echo && last_echo->first == relay->relay &&
              probes[relay->relay].contains(last_echo->second));
      } else if (const auto* connected_event = std::get_if<Connected>(&event)) {
        CHECK(accepted.contains(connected_event->peer.port));
        connected.insert(connected_event->peer.port);
      } else if (const auto* gone = std::get_if<Disconnected>(&event)) {
        // Said goodbye or fell silent: forgotten, as if closed.
        CHECK(connected.contains(gone->peer.port));
        accepted.erase(gone->peer.port);
        connected.erase(gone->peer.port);
        closed.insert(gone->peer.port);
      } else if (const auto* m = std::get_if<MessageReceived>(&event)) {
        CHECK(connected.contains(m->peer.port));
        CHECK(m->data.size() <= kMaxMessage);
        const std::string shown =
            printable({reinterpret_cast<const char*>(m->data.data()), m->data.size()});
        CHECK(kestrum::is_valid_utf8(shown));
        for (const char32_t c : kestrum::utf8_decode(shown)) CHECK(!is_control(c));
      } else if (const auto* d = std::get_if<DatagramReceived>(&event)) {
        // Another protocol's: only a connected peer's, never the peer's own.
        CHECK(connected.contains(d->peer.port));
        CHECK(d->data.size() <= kMaxMessage);
        CHECK(!has_peer_magic(d->data));
      }
    }
    // One punch at a time per endpoint: within any punch timeout, at most
    // the hellos of two (the end of one, the start of the next).
    for (const auto& [port, times] : punch_hellos) {
      if (closed.contains(port)) continue;
      const auto in_window = std::count_if(times.begin(), times.end(),
                                           [&](auto at) { return at > now - kPunchTimeout; });
      CHECK(in_window <= 2 * kHellosPerPunch);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script{data, size};
  const std::uint8_t first = script.next();
  const bool set = first % 2 == 1;
  const bool turn = (first & 2) != 0;
  const std::span<const Endpoint> relays4 = set ? std::span(kSet) : std::span(kSet).first(1);
  std::vector<Endpoint> relays(relays4.begin(), relays4.end());
  if ((first & 4) != 0) relays.push_back(kRelays6[0]);
  if ((first & 12) == 12) relays.push_back(kRelays6[1]);
  Peer peer({.relays = relays,
             .port = 4001,
             .probe_seed = 1,
             .peer_timeout = kPeerTimeout,
             .turn = turn ? std::optional(TurnServer{.endpoint = kTurnServer,
                                                     .username = "user",
                                                     .password = "secret",
                                                     .policy = RelayedPolicy::fallback})
                          : std::nullopt,
             .turn_seed = 2});
  Clock::time_point now{};
  Checker checker{.accepted = {},
                  .addresses = {},
                  .connected = {},
                  .closed = {},
                  .punch_hellos = {},
                  .relays = relays};
  checker.check(peer.start(now), now);
  checker.check(peer.discover(kStunServer, kTransaction, now), now);
  checker.check(peer.discover(kStunServer6, kTransaction, now), now);
  std::vector<Introduction> offers;
  while (script.size > 0) {
    const std::uint8_t op = script.next();
    const Endpoint other = kOthers[script.next() % kOthers.size()];
    switch (op % 8) {
      case 0:  // time passes, up to 2.55 s
        now += std::chrono::milliseconds(10 * script.next());
        checker.check(peer.tick(now), now);
        break;
      case 1: {  // a datagram from the relay's endpoint; an introduction of one of the others
        const std::uint8_t length = script.next();
        std::vector<std::byte> datagram =
            script.bytes(length % 10 + ((length & 0x80) != 0 ? 12 : 0));
        // An introduction of one of the others of its length's family.
        if ((datagram.size() == 8 || datagram.size() == 20) &&
            (datagram[0] & std::byte{1}) == std::byte{0}) {
          const std::span<const Endpoint> others = datagram.size() == 8 ? kOthers4 : kOthers6;
          const Endpoint named = others[std::to_integer<unsigned>(datagram[1]) % others.size()];
          kestrum::write_u16(datagram, 2, named.port);
          const std::span<const std::uint8_t> octets = named.ip.octets();
          for (std::size_t i = 0; i < octets.size(); ++i) datagram[4 + i] = std::byte{octets[i]};
        }
        const Endpoint relay = relays[script.next() % relays.size()];
        // Often the echo of the latest probe to that relay.
        if (datagram.size() == 1 && (datagram[0] & std::byte{1}) == std::byte{0} &&
            checker.latest_probe.contains(relay)) {
          datagram[0] = checker.latest_probe[relay];
        }
        checker.last_echo.reset();
        if (datagram.size() == 1) checker.last_echo = std::pair(relay, datagram[0]);
        const Actions actions = peer.receive(datagram, relay, now);
        for (const Event& event : actions.events) {
          if (const auto* offered = std::get_if<Offered>(&event))
            offers.push_back(offered->introduction);
        }
        checker.check(actions, now);
        break;
      }
      case 2: {  // a datagram from another endpoint, often a well-formed one
        const std::uint8_t kind = script.next();
        std::vector<std::byte> datagram = kind % 4 == 0
                                              ? script.bytes(script.next())
                                              : peer_datagram(kind % 4 == 1   ? PeerKind::hello
                                                              : kind % 4 == 2 ? PeerKind::answer
                                                                              : PeerKind::message);
        if (kind % 4 == 3) {
          const auto text = script.bytes(script.next() * 5);
          datagram.insert(datagram.end(), text.begin(), text.end());
        }
        // Some, with a TURN server, come from it.
        const bool from_turn = turn && kind >= 0xF0;
        checker.check(peer.receive(datagram, from_turn ? kTurnServer : other, now), now);
        break;
      }
      case 3:  // the application accepts an offer it got
        if (!offers.empty()) {
          const Introduction intro = offers[script.next() % offers.size()];
          // One at an endpoint no peer can be at is not accepted.
          if (is_unicast(direct_endpoint(intro))) {
            checker.accepted.insert(direct_endpoint(intro).port);
            checker.addresses.insert(intro.ip);
          }
          checker.check(peer.accept(intro, now), now);
        }
        break;
      case 4: {  // a message, of any size
        const std::size_t length = script.next() * 5u;
        const auto sent = peer.send(other, std::vector<std::byte>(length, std::byte{'x'}));
        if (const auto* error = std::get_if<SendError>(&sent)) {
          CHECK(*error != SendError::not_accepted || !checker.accepted.contains(other.port));
          CHECK(*error != SendError::too_long || length > kMaxMessage);
        } else {
          CHECK(checker.accepted.contains(other.port) && length <= kMaxMessage);
          checker.check(std::get<Actions>(sent), now);
        }
        break;
      }
      case 5: {
        // Closing a connected peer says goodbye to it, and sends it nothing else.
        const Actions closing = peer.close(other, now);
        for (const Outgoing& send : closing.sends) {
          if (send.to != other) continue;
          const auto datagram = parse_peer_datagram(send.data);
          CHECK(datagram.has_value() && datagram->kind == PeerKind::goodbye &&
                checker.connected.contains(other.port));
        }
        checker.check(closing, now);
        checker.accepted.erase(other.port);
        checker.connected.erase(other.port);
        checker.closed.insert(other.port);
        break;
      }
      case 6:
        checker.check(peer.connect(other, now), now);
        break;
      case 7: {  // a STUN server's answer, naming one of the others as the public address
        // From the server of that one's family, in a MAPPED-ADDRESS of family 1 or 2.
        const bool v6 = other.ip.is_ipv6();
        const Endpoint server = v6 ? kStunServer6 : kStunServer;
        const auto request = stun_binding_request(kTransaction);
        std::vector<std::byte> answer(request.begin(), request.end());
        answer[0] = std::byte{0x01};
        answer[3] = std::byte(v6 ? 24 : 12);
        for (const int b : {0x00, 0x01, 0x00, v6 ? 0x14 : 0x08, 0x00, v6 ? 0x02 : 0x01}) {
          answer.push_back(std::byte(b));
        }
        answer.push_back(std::byte(other.port >> 8));
        answer.push_back(std::byte(other.port & 0xFF));
        for (const std::uint8_t octet : other.ip.octets()) answer.push_back(std::byte{octet});
        checker.check(peer.receive(answer, server, now), now);
        checker.check(peer.discover(server, kTransaction, now), now);
        break;
      }
    }
  }
  return 0;
}
