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

#include "relay/registry.h"
#include "base/wire.h"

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

// A token bucket per table slot, each kept as the instant it will be full again
// (8 bytes). The table has kBudgetSlots slots, allocated once: endpoints are
// hashed to slots with the process's secret key, so nobody outside can aim at
// another's slot, and endpoints that collide share one budget. The slot count
// times the default rate is far above what the relay can receive, so a flood
// of forged sources spreads too thin to empty slots of real clients.
inline constexpr std::size_t kBudgetSlots = std::size_t{1} << 16;

// Clock's time as of the kernel's last tick (CLOCK_MONOTONIC_COARSE): up to a
// few milliseconds behind Clock::now(), and a fifth of its cost where reading
// the time stamp counter is slow, as on many virtual machines. Plenty for
// budgets counted per second.
[[nodiscard]] Clock::time_point coarse_now();

class Budget {
 public:
  // No budget for nullopt: every datagram is admitted.
  explicit Budget(std::optional<BudgetSetting> setting);

  // Spends one datagram of the endpoint (ip, port) at `now`. False, and the
  // drop counted, when its budget has none left; the caller then drops the
  // datagram as if it was lost.
  [[nodiscard]] bool admit(Ipv4 ip, std::uint16_t port, Clock::time_point now);

  // Logs one warning with the number of datagrams dropped since the last
  // report, when there were any.
  void report_drops();

 private:
  Clock::duration interval_{};              // between two datagrams at the rate
  Clock::duration tolerance_{};             // how far a bucket may run ahead: burst intervals
  std::vector<Clock::time_point> full_at_;  // empty when there is no budget
  std::uint64_t dropped_ = 0;
};

}  // namespace kestrum
