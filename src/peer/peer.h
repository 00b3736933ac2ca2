// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A peer of the relay, without I/O of its own: it is told what arrives and
// what time it is, and answers with the datagrams to send and the events to
// report. An application drives it from its own socket loop, as
// `kestrum-peer` (peer/main.cpp) does.
//
// The peer registers with the relay and keeps its registration fresh, and
// probes the relay until it answers. Asked to connect to a target, it asks the
// relay to introduce it until an introduction of that target arrives.
//
// An introduction is an offer, never an order: the relay sends one to anyone
// someone asks for, and anyone can forge one. The peer reports it and sends
// nothing to the endpoint it names until the application accepts it. On
// acceptance it sends hello datagrams to the other peer's public address at
// its NAT-mapped port until a datagram of that peer arrives from there
// (connected) or `kPunchTimeout` passes (no direct path). An accepted peer
// stays until the application closes it; another introduction, of whomever,
// never replaces it. Relay datagrams are accepted only from the relay's
// endpoint, peer datagrams only from an accepted peer's.
//
// Hellos are bounded so that introductions cannot turn the peer into a
// reflector: at most `kHellosPerPunch` per accepted introduction, one punch
// at a time per endpoint, and at most `kMaxPunching` punches at once, so at
// most kMaxPunching * kHellosPerPunch / kPunchTimeout (40) hellos a second
// besides the keep-alive of each connected peer every `kRefreshInterval`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peer/datagrams.h"

namespace kestrum::peer {

using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kProbeInterval = std::chrono::milliseconds(500);
inline constexpr Clock::duration kProbeTimeout = std::chrono::seconds(3);
// The relay forgets a client 15 s after its last datagram.
inline constexpr Clock::duration kRefreshInterval = std::chrono::seconds(5);
// While waiting for an introduction of a target.
inline constexpr Clock::duration kRequestInterval = std::chrono::seconds(2);
inline constexpr Clock::duration kPunchInterval = std::chrono::milliseconds(200);
inline constexpr Clock::duration kPunchTimeout = std::chrono::seconds(5);
// One at acceptance, then one every `kPunchInterval` until `kPunchTimeout`.
inline constexpr int kHellosPerPunch = static_cast<int>(kPunchTimeout / kPunchInterval);
// Punches beyond this many wait for one to end.
inline constexpr std::size_t kMaxPunching = 8;
// Messages waiting for the connection, per accepted peer.
inline constexpr std::size_t kMaxPending = 64;

struct PeerConfig {
  Endpoint relay;
  std::uint16_t port;  // the local UDP port, declared to the relay
};

// Whether `intro` describes the peer registered at `target`: its public
// address, and its declared or NAT-mapped port.
[[nodiscard]] bool describes(const Introduction& intro, Endpoint target);

// The endpoint peer datagrams of the introduced peer come from: its public
// address at its NAT-mapped port. An accepted peer is known by it.
[[nodiscard]] constexpr Endpoint direct_endpoint(const Introduction& intro) {
  return {.ip = intro.ip, .port = intro.nat_port};
}

// The relay echoed a probe: it is reachable, and the registration sent before
// the probe has reached it.
struct RelayAnswered {
  friend bool operator==(const RelayAnswered&, const RelayAnswered&) = default;
};
// No probe was echoed within `kProbeTimeout`. The peer goes on without probing.
struct RelayUnreachable {
  friend bool operator==(const RelayUnreachable&, const RelayUnreachable&) = default;
};
// The relay introduced a peer; nothing is sent to it unless it is accepted.
struct Offered {
  Introduction peer;
  friend bool operator==(const Offered&, const Offered&) = default;
};
// A datagram of an accepted peer arrived directly from `peer` (its address
// and NAT-mapped port).
struct Connected {
  Endpoint peer;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct NoDirectPath {
  Endpoint peer;
  friend bool operator==(const NoDirectPath&, const NoDirectPath&) = default;
};
struct MessageReceived {
  Endpoint peer;
  std::string text;
  friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};

using Event = std::variant<RelayAnswered, RelayUnreachable, Offered, Connected, NoDirectPath,
                           MessageReceived>;

struct Outgoing {
  std::vector<std::byte> data;
  Endpoint to;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// What one call asks of the application: send `sends` in order, then report
// `events` in order.
struct Actions {
  std::vector<Outgoing> sends;
  std::vector<Event> events;
};

enum class SendError : std::uint8_t {
  not_accepted,  // no accepted peer at that endpoint
  too_long,      // above `kMaxMessage` bytes
  queue_full,    // `kMaxPending` messages already wait for the connection
};

class Peer {
 public:
  explicit Peer(PeerConfig config) : config_(config) {}

  // Registers with the relay and probes it. Call once, first.
  [[nodiscard]] Actions start(Clock::time_point now);

  // Asks the relay, now and every `kRequestInterval`, to introduce the peer
  // registered at `target` (its public address and declared or NAT-mapped
  // port), until an introduction that `describes` it arrives. Accepting it
  // is still the application's choice.
  [[nodiscard]] Actions connect(Endpoint target, Clock::time_point now);

  // Handles one datagram `data` received from `from`.
  [[nodiscard]] Actions receive(std::span<const std::byte> data, Endpoint from,
                                Clock::time_point now);

  // Takes the offered peer `intro` and punches towards it, unless a punch to
  // its endpoint runs already or it is connected; once a punch has ended
  // without a direct path, a new one starts.
  [[nodiscard]] Actions accept(const Introduction& intro, Clock::time_point now);

  // Forgets the accepted peer at `peer` and the messages waiting for it.
  void close(Endpoint peer);

  // Does what is due at `now`: probes, refreshes, requests, punches, timeouts.
  [[nodiscard]] Actions tick(Clock::time_point now);

  // Sends `text` to the accepted peer at `peer`, or keeps it until that peer
  // is connected.
  [[nodiscard]] std::variant<Actions, SendError> send_message(Endpoint peer, std::string_view text);

  // When `tick` next has something to do.
  [[nodiscard]] Clock::time_point next_tick() const;

 private:
  enum class Phase : std::uint8_t { waiting, punching, connected, failed };

  // An accepted peer. Few are expected, so they are kept in a vector and
  // found by a linear search of their endpoints.
  struct Connection {
    Endpoint peer;
    Phase phase;
    Clock::time_point punch_deadline;  // while punching
    Clock::time_point next_punch;      // while punching
    std::vector<std::string> pending;  // at most `kMaxPending`, until connected
  };

  struct Request {
    Endpoint target;
    Clock::time_point next;
  };

  void send_to_relay(Actions& out, std::span<const std::byte> data) const;
  static void send_to_peer(Actions& out, const Connection& connection, PeerKind kind,
                           std::string_view text = {});
  Connection* find(Endpoint peer);
  // Starts the waiting punches that `kMaxPunching` leaves room for.
  void start_punches(Actions& out, Clock::time_point now);
  static void connect(Actions& out, Connection& connection);

  PeerConfig config_;
  std::optional<Clock::time_point> probe_deadline_;  // set while probing
  Clock::time_point next_probe_;
  Clock::time_point next_refresh_;
  std::vector<Request> requests_;        // targets not introduced yet
  std::vector<Connection> connections_;  // accepted peers, in the order of acceptance
};

}  // namespace kestrum::peer
