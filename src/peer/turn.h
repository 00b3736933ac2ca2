// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A TURN client (RFC 8656) over UDP, without I/O of its own: it is told what
// arrives from the TURN server and what time it is, and answers with the
// datagrams to send. It takes one allocation with long-term credentials,
// keeps it refreshed, asks permissions for the peers' addresses and binds a
// channel to each peer it sends to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::peer {

struct TurnCredentials {
  std::string username;
  std::string password;
};

// A peer's datagram that the server relayed to us.
struct TurnData {
  Endpoint from;
  std::vector<std::byte> data;
  friend bool operator==(const TurnData&, const TurnData&) = default;
};

class TurnClient {
 public:
  enum class State : std::uint8_t { idle, allocating, allocated, failed };

  // `seed` (from getrandom) seeds the transaction ids, through a generator an
  // observer cannot predict from earlier ids.
  TurnClient(Endpoint server, TurnCredentials credentials, std::uint64_t seed);

  [[nodiscard]] Endpoint server() const;
  // Sends the first Allocate request; the 401's realm and nonce follow.
  void start(std::vector<Outgoing>& out, Clock::time_point now);
  // A datagram from the server: a response to one of our requests, a Data
  // indication or ChannelData. Returns the peer datagram it carried, if any.
  // Anything malformed, unauthenticated or unexpected is ignored.
  std::optional<TurnData> receive(std::span<const std::byte> data, std::vector<Outgoing>& out,
                                  Clock::time_point now);
  // Asks the server to forward datagrams from `ip` (CreatePermission, kept
  // refreshed from then on).
  void permit(std::array<std::uint8_t, 4> ip, std::vector<Outgoing>& out, Clock::time_point now);
  // Sends `data` from the relayed address to `to`: ChannelData once a channel
  // is bound (bound on first use), a Send indication until then; permits
  // `to`'s address first if it is not.
  void send(Endpoint to, std::span<const std::byte> data, std::vector<Outgoing>& out,
            Clock::time_point now);
  // Retransmissions, Refresh before the allocation expires, permission and
  // channel refreshes.
  void tick(std::vector<Outgoing>& out, Clock::time_point now);
  [[nodiscard]] Clock::time_point next_tick() const;
  // Refresh with lifetime 0.
  void stop(std::vector<Outgoing>& out, Clock::time_point now);

  [[nodiscard]] State state() const;
  [[nodiscard]] std::optional<Endpoint> relayed() const;  // XOR-RELAYED-ADDRESS
  // XOR-MAPPED-ADDRESS: our socket as the server sees it.
  [[nodiscard]] std::optional<Endpoint> mapped() const;
  // Why it failed: "438 Stale Nonce"-like text, or a timeout.
  [[nodiscard]] std::string_view failure() const;

 private:
  Endpoint server_;
  TurnCredentials credentials_;
  std::uint64_t seed_;
  State state_ = State::idle;
  std::optional<Endpoint> relayed_;
  std::optional<Endpoint> mapped_;
  std::string failure_;
};

}  // namespace kestrum::peer
