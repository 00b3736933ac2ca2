// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/turn.h"

#include <utility>

namespace kestrum::peer {

TurnClient::TurnClient(Endpoint server, TurnCredentials credentials, std::uint64_t seed)
    : server_(server), credentials_(std::move(credentials)), seed_(seed) {}

Endpoint TurnClient::server() const { return server_; }

void TurnClient::start(std::vector<Outgoing>& /*out*/, Clock::time_point /*now*/) {
  state_ = State::allocating;
}

std::optional<TurnData> TurnClient::receive(std::span<const std::byte> /*data*/,
                                            std::vector<Outgoing>& /*out*/,
                                            Clock::time_point /*now*/) {
  return std::nullopt;
}

void TurnClient::permit(std::array<std::uint8_t, 4> /*ip*/, std::vector<Outgoing>& /*out*/,
                        Clock::time_point /*now*/) {}

void TurnClient::send(Endpoint /*to*/, std::span<const std::byte> /*data*/,
                      std::vector<Outgoing>& /*out*/, Clock::time_point /*now*/) {}

void TurnClient::tick(std::vector<Outgoing>& /*out*/, Clock::time_point /*now*/) {}

Clock::time_point TurnClient::next_tick() const { return Clock::time_point::max(); }

void TurnClient::stop(std::vector<Outgoing>& /*out*/, Clock::time_point /*now*/) {
  state_ = State::idle;
}

TurnClient::State TurnClient::state() const { return state_; }
std::optional<Endpoint> TurnClient::relayed() const { return relayed_; }
std::optional<Endpoint> TurnClient::mapped() const { return mapped_; }
std::string_view TurnClient::failure() const { return failure_; }

}  // namespace kestrum::peer
