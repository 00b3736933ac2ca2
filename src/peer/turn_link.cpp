// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/turn_link.h"

namespace kestrum::peer {
namespace {

class ClientLink final : public TurnLink {
 public:
  ClientLink(const TurnServer& server, std::uint64_t seed)
      : client_(server.endpoint,
                TurnCredentials{.username = server.username, .password = server.password}, seed) {}

  Endpoint server() const override { return client_.server(); }
  void start(std::vector<Outgoing>& out, Clock::time_point now) override {
    client_.start(out, now);
  }
  std::optional<TurnData> receive(std::span<const std::byte> data, std::vector<Outgoing>& out,
                                  Clock::time_point now) override {
    return client_.receive(data, out, now);
  }
  void permit(Address ip, std::vector<Outgoing>& out,
              Clock::time_point now) override {
    client_.permit(ip, out, now);
  }
  void send(Endpoint to, std::span<const std::byte> data, std::vector<Outgoing>& out,
            Clock::time_point now) override {
    client_.send(to, data, out, now);
  }
  void tick(std::vector<Outgoing>& out, Clock::time_point now) override { client_.tick(out, now); }
  Clock::time_point next_tick() const override { return client_.next_tick(); }
  void stop(std::vector<Outgoing>& out, Clock::time_point now) override { client_.stop(out, now); }
  State state() const override { return client_.state(); }
  std::optional<Endpoint> relayed() const override { return client_.relayed(); }
  std::optional<Endpoint> mapped() const override { return client_.mapped(); }
  std::string_view failure() const override { return client_.failure(); }
  bool timed_out() const override { return client_.timed_out(); }

 private:
  TurnClient client_;
};

}  // namespace

std::unique_ptr<TurnLink> make_turn_link(const TurnServer& server, std::uint64_t seed) {
  return std::make_unique<ClientLink>(server, seed);
}

}  // namespace kestrum::peer
