// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What a `Peer` asks of its TURN client: `TurnClient`'s calls behind an
// interface, so that the peer's tests can put a scripted server in its place.
#pragma once

#include <kestrum/peer.hpp>
#include <memory>

#include "peer/turn.h"

namespace kestrum::peer {

class TurnLink {
 public:
  using State = TurnClient::State;

  virtual ~TurnLink() = default;
  [[nodiscard]] virtual Endpoint server() const = 0;
  virtual void start(std::vector<Outgoing>& out, Clock::time_point now) = 0;
  virtual std::optional<TurnData> receive(std::span<const std::byte> data,
                                          std::vector<Outgoing>& out, Clock::time_point now) = 0;
  virtual void permit(Address ip, std::vector<Outgoing>& out,
                      Clock::time_point now) = 0;
  virtual void send(Endpoint to, std::span<const std::byte> data, std::vector<Outgoing>& out,
                    Clock::time_point now) = 0;
  virtual void tick(std::vector<Outgoing>& out, Clock::time_point now) = 0;
  [[nodiscard]] virtual Clock::time_point next_tick() const = 0;
  virtual void stop(std::vector<Outgoing>& out, Clock::time_point now) = 0;
  [[nodiscard]] virtual State state() const = 0;
  [[nodiscard]] virtual std::optional<Endpoint> relayed() const = 0;
  [[nodiscard]] virtual std::optional<Endpoint> mapped() const = 0;
  [[nodiscard]] virtual std::string_view failure() const = 0;
  [[nodiscard]] virtual bool timed_out() const = 0;
};

// The `TurnClient` of `server`, its transaction ids seeded with `seed`.
[[nodiscard]] std::unique_ptr<TurnLink> make_turn_link(const TurnServer& server,
                                                       std::uint64_t seed);

}  // namespace kestrum::peer
