// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A peer of the relay, without I/O of its own: it is told what arrives and
// what time it is, and answers with the datagrams to send and the events to
// report. An application drives it from its own socket loop, as
// `kestrum-peer` (peer/main.cpp) does.
//
// The peer registers with the relay and keeps its registration fresh, probes
// the relay until it answers, and, when given a target, asks to be introduced
// to it until an introduction arrives. On an introduction, from either side,
// it sends hello datagrams to the other peer's public address at its
// NAT-mapped port until a datagram of the other peer arrives from there
// (connected) or `kPunchTimeout` passes (no direct path). Relay datagrams are
// accepted only from the relay's endpoint, peer datagrams only from the
// introduced peer's.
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
// While waiting for an introduction.
inline constexpr Clock::duration kRequestInterval = std::chrono::seconds(2);
inline constexpr Clock::duration kPunchInterval = std::chrono::milliseconds(200);
inline constexpr Clock::duration kPunchTimeout = std::chrono::seconds(5);

struct PeerConfig {
  Endpoint relay;
  std::uint16_t port;  // the local UDP port, declared to the relay
  // The peer to be introduced to: its public address and its declared or
  // NAT-mapped port. Without one, the peer waits to be introduced by others.
  std::optional<Endpoint> target;
};

// The relay echoed a probe: it is reachable, and the registration sent before
// the probe has reached it.
struct RelayAnswered {
  friend bool operator==(const RelayAnswered&, const RelayAnswered&) = default;
};
// No probe was echoed within `kProbeTimeout`. The peer goes on without probing.
struct RelayUnreachable {
  friend bool operator==(const RelayUnreachable&, const RelayUnreachable&) = default;
};
struct Introduced {
  Introduction peer;
  friend bool operator==(const Introduced&, const Introduced&) = default;
};
// A datagram of the peer arrived directly from `peer` (its address and
// NAT-mapped port).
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

using Event = std::variant<RelayAnswered, RelayUnreachable, Introduced, Connected, NoDirectPath,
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

class Peer {
 public:
  explicit Peer(PeerConfig config) : config_(config) {}

  // Registers with the relay, probes it and, with a target, asks for the
  // introduction. Call once, first.
  [[nodiscard]] Actions start(Clock::time_point now);

  // Handles one datagram `data` received from `from`.
  [[nodiscard]] Actions receive(std::span<const std::byte> data, Endpoint from,
                                Clock::time_point now);

  // Does what is due at `now`: probes, refreshes, requests, punches, timeouts.
  [[nodiscard]] Actions tick(Clock::time_point now);

  // Sends `text` (at most `kMaxMessage` bytes) to the connected peer, or keeps
  // it until a peer is connected.
  [[nodiscard]] Actions send_message(std::string_view text);

  // When `tick` next has something to do.
  [[nodiscard]] Clock::time_point next_tick() const;

 private:
  enum class Phase { none, punching, connected, failed };

  void send_to_relay(Actions& out, std::span<const std::byte> data) const;
  void send_to_peer(Actions& out, PeerKind kind, std::string_view text = {}) const;
  void connect(Actions& out);

  PeerConfig config_;
  std::optional<Clock::time_point> probe_deadline_;  // set while probing
  Clock::time_point next_probe_;
  Clock::time_point next_refresh_;
  std::optional<Clock::time_point> next_request_;  // set while waiting for the introduction
  Phase phase_ = Phase::none;
  Endpoint peer_{};  // the introduced peer's address and NAT-mapped port, unless `none`
  Clock::time_point punch_deadline_;
  Clock::time_point next_punch_;
  std::vector<std::string> pending_;  // messages waiting for a connection
};

}  // namespace kestrum::peer
