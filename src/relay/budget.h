// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The per-endpoint budget. Every reply of the relay is also a valid request,
// so two relays, or the relay and any UDP echo service, would answer each
// other for ever; the budget caps the datagrams each remote (address, port)
// may cause, counting those it sends and those the relay sends to it, and so
// ends such a loop after one burst. Owned by the server loop, lent to the
// handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv6.h"
#include "base/wire.h"
#include "relay/registry.h"

namespace kestrum {

// Datagrams per second per endpoint, and how many of them may come at once
// after a quiet spell.
struct BudgetSetting {
  std::uint32_t rate;
  std::uint32_t burst;

  friend bool operator==(const BudgetSetting&, const BudgetSetting&) = default;
};

// A client of the peer tool causes about 6 datagrams a second (3 sent, 3
// answered), one probing 20 times a second 40; a loop runs at tens of
// thousands. The default is 5 times the prober and ends a loop after 100 round
// trips, a few milliseconds.
inline constexpr BudgetSetting kDefaultBudget{.rate = 200, .burst = 200};

// Rates and bursts beyond this are as good as no budget.
inline constexpr std::uint32_t kMaxBudget = 1'000'000;

// What a KESTRUM_BUDGET value asks for: a setting, or none for "off".
struct BudgetSpec {
  std::optional<BudgetSetting> setting;
  std::string fault;  // why the value was not understood; the default applies then
};

// Reads `value` (nullopt when the variable is not set): "RATE/BURST", two
// decimal numbers from 1 to kMaxBudget, or "off" in any case.
[[nodiscard]] BudgetSpec parse_budget(std::optional<std::string_view> value);

// The setting `value` asks for; writes one warning line to descriptor 2 when
// it cannot be parsed.
[[nodiscard]] std::optional<BudgetSetting> configure_budget(std::optional<std::string_view> value);

// A table of token buckets, each kept as the instant it will be full again
// (8 bytes). The table has kBudgetSlots slots, allocated once: keys are
// hashed to slots with the process's secret key, so nobody outside can aim at
// another's slot, and keys that collide share one bucket. The slot count
// times the default rate is far above what the relay can receive, so a flood
// of forged sources spreads too thin to empty slots of real clients.
inline constexpr std::size_t kBudgetSlots = std::size_t{1} << 16;

// Datagrams from and to a source at the relay's own port number. Relays of a
// set usually share a port, and a probe forged to come from one relay makes
// the other echo it to that relay, which echoes it back: a loop whose round
// trip between distant relays may be slower than any rate an ordinary client
// needs, so the endpoint budget alone cannot end it. Each round trip spends
// two datagrams at either relay while the bucket refills by 2 a second, so a
// loop stops within 7 round trips while one takes under 400 ms (within 5 on
// one continent), and a client that happens to use the relay's port may still
// make 2 datagrams a second: a probe or a request every second.
inline constexpr BudgetSetting kRelayPortBudget{.rate = 2, .burst = 8};

// Introductions sent to a target on someone else's request. Every requester
// address may have one target introduced 2 times a second, after a burst of
// 10 (a requester asks every 2 seconds until it is connected); every target
// receives at most the endpoint budget's rate of them in all. An attacker
// asking from one address thus makes the relay send its victim 2 unwanted
// datagrams a second, and needs 100 addresses to use up what the victim may
// receive; the victim's own datagrams and replies are never charged for them.
inline constexpr BudgetSetting kPairBudget{.rate = 2, .burst = 10};

// One table of token buckets at one setting.
class TokenBuckets {
 public:
  // Admits everything for nullopt.
  explicit TokenBuckets(std::optional<BudgetSetting> setting);

  // Spends one datagram from the bucket of `key` at `now`; false, and nothing
  // spent, when it has none left.
  [[nodiscard]] bool admit(std::uint64_t key, Clock::time_point now);

 private:
  Clock::duration interval_{};              // between two datagrams at the rate
  Clock::duration tolerance_{};             // how far a bucket may run ahead: burst intervals
  std::vector<Clock::time_point> full_at_;  // empty when there is no budget
};

// What the relay may send and receive. A remote endpoint pays from its own
// bucket for every datagram it sends and every reply the relay sends it, the
// partner of a loop included; a source at the relay's own port pays from a
// smaller one. An introduction sent to a target because someone else asked is
// never charged to the target: it is limited per (requester address, target)
// and per target instead.
class Budget {
 public:
  // No budget for nullopt: every datagram is admitted. `relay_port` is the
  // port the relay's socket is bound to; 0, which no datagram comes from,
  // turns the rule for sources at that port off.
  explicit Budget(std::optional<BudgetSetting> setting, std::uint16_t relay_port = 0);

  // Spends one datagram of the endpoint (ip, port) at `now`: one it sent, or
  // a reply to it. False, and the drop counted, when its budget has none
  // left; the caller then drops the datagram as if it was lost.
  [[nodiscard]] bool admit(Ipv4 ip, std::uint16_t port, Clock::time_point now);

  // Spends the introduction of `requester`, an address, to the target
  // (ip, port) at `now`: false, and the drop counted, when that pair or that
  // target has had its share.
  [[nodiscard]] bool admit_introduction(Ipv4 requester, Ipv4 ip, std::uint16_t port,
                                        Clock::time_point now);

  // The same for the IPv6 socket's endpoints, kept apart from IPv4 ones:
  // keyed over the 16 octets and the port.
  [[nodiscard]] bool admit(const Ipv6& ip, std::uint16_t port, Clock::time_point now);
  [[nodiscard]] bool admit_introduction(const Ipv6& requester, const Ipv6& ip, std::uint16_t port,
                                        Clock::time_point now);

  // Logs one warning with the number of datagrams dropped since the last
  // report, when there were any.
  void report_drops();

 private:
  // The datagram of the endpoint of `key` at `port`; an introduction of the
  // target of `target_key` to the requester of `pair_key`. Either family.
  [[nodiscard]] bool admit_endpoint(std::uint64_t key, std::uint16_t port, Clock::time_point now);
  [[nodiscard]] bool admit_pair(std::uint64_t pair_key, std::uint64_t target_key,
                                Clock::time_point now);

  TokenBuckets endpoints_;
  TokenBuckets relay_port_endpoints_;
  TokenBuckets pairs_;
  TokenBuckets targets_;
  std::uint16_t relay_port_;
  std::uint64_t dropped_ = 0;
};

}  // namespace kestrum
