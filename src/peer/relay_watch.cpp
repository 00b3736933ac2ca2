// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/relay_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "peer/endpoint_format.h"

namespace kestrum::peer {
namespace {

std::size_t family_index(const Address& ip) { return ip.is_ipv6() ? 1 : 0; }

}  // namespace

RelayWatch::RelayWatch(std::span<const Endpoint> relays, std::vector<Endpoint> stun)
    : stun_(std::move(stun)) {
  for (const Endpoint& relay : relays) ++families_[family_index(relay.ip)].relays;
}

void RelayWatch::answered(Endpoint relay) {
  Family& family = families_[family_index(relay.ip)];
  family.silent = 0;
  family.registered = true;
  family.given_up = false;
}

RelayWatch::Verdict RelayWatch::unreachable(Endpoint relay) {
  Family& family = families_[family_index(relay.ip)];
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(kProbeTimeout).count();
  Verdict verdict{.line = fmt::format("no answer from relay {} within {} seconds", relay, seconds),
                  .ends = false};
  // One relay that answered before and falls silent: the connections go on,
  // and its return is reported as a registration again. In a set, the
  // session goes on at the next relay.
  if (family.relays == 1 && family.registered) return verdict;
  if (family.relays > 1) {
    if (++family.silent != family.relays) return verdict;
    verdict.line = fmt::format("no answer from any of the {} relays within {} seconds each",
                               family.relays, seconds);
  }
  family.given_up = true;
  // Until every family with relays has, the others go on, and the session
  // goes on probing this one.
  verdict.ends =
      std::ranges::all_of(families_, [](const Family& f) { return f.relays == 0 || f.given_up; });
  return verdict;
}

bool RelayWatch::learned(Endpoint address) {
  const auto server = std::ranges::find_if(
      stun_, [&](const Endpoint& s) { return s.ip.family() == address.ip.family(); });
  if (server == stun_.end()) return false;
  stun_.erase(server);
  learned_ = true;
  return true;
}

std::optional<RelayWatch::Verdict> RelayWatch::stun_unanswered(Endpoint server) {
  const auto awaited = std::ranges::find(stun_, server);
  if (awaited == stun_.end()) return std::nullopt;
  stun_.erase(awaited);
  return Verdict{.line = fmt::format("no answer from STUN server {} within {} seconds", server,
                                     std::chrono::duration<double>(kStunTimeout).count()),
                 .ends = !learned_ && stun_.empty()};
}

}  // namespace kestrum::peer
