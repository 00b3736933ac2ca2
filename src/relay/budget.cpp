// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/decimal.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "relay/keyed_hash.h"

namespace kestrum {
namespace {

std::optional<std::uint32_t> parse_count(std::string_view text) {
  return parse_decimal<std::uint32_t>(text, 1, kMaxBudget);
}

}  // namespace

BudgetSpec parse_budget(std::optional<std::string_view> value) {
  if (!value) return {.setting = kDefaultBudget, .fault = ""};
  if (is_off(*value)) return {.setting = std::nullopt, .fault = ""};
  const std::size_t slash = value->find('/');
  if (slash != std::string_view::npos) {
    const auto rate = parse_count(value->substr(0, slash));
    const auto burst = parse_count(value->substr(slash + 1));
    if (rate && burst)
      return {.setting = BudgetSetting{.rate = *rate, .burst = *burst}, .fault = ""};
  }
  return {
      .setting = kDefaultBudget,
      .fault = fmt::format("invalid KESTRUM_BUDGET '{}' (want RATE/BURST, each 1 to {}, or off; "
                           "the default {}/{} applies)",
                           *value, kMaxBudget, kDefaultBudget.rate, kDefaultBudget.burst)};
}

std::optional<BudgetSetting> configure_budget(std::optional<std::string_view> value) {
  const BudgetSpec spec = parse_budget(value);
  if (!spec.fault.empty()) write_setting_warning(spec.fault);
  return spec.setting;
}

TokenBuckets::TokenBuckets(std::optional<BudgetSetting> setting) {
  if (!setting) return;
  interval_ = Clock::duration(std::chrono::seconds(1)) / setting->rate;
  tolerance_ = interval_ * setting->burst;
  // Clock's epoch is before any reading, so every bucket starts full.
  full_at_.assign(kBudgetSlots, Clock::time_point{});
}

bool TokenBuckets::admit(std::uint64_t key, Clock::time_point now) {
  if (full_at_.empty()) return true;
  Clock::time_point& full_at = full_at_[keyed_hash(key) & (kBudgetSlots - 1)];
  // A bucket that will be full at `full_at` holds burst - (full_at - now) /
  // interval datagrams now; spending one moves the instant an interval on.
  const Clock::time_point spent = std::max(full_at, now) + interval_;
  if (spent - now > tolerance_) return false;
  full_at = spent;
  return true;
}

namespace {

std::uint64_t address_bits(Ipv4 ip) {
  std::uint32_t address;
  std::memcpy(&address, ip.octets.data(), sizeof address);
  return address;
}

std::uint64_t endpoint_key(Ipv4 ip, std::uint16_t port) { return address_bits(ip) << 16 | port; }

// The smaller of the two in each field; nullopt stays nullopt.
std::optional<BudgetSetting> at_most(std::optional<BudgetSetting> setting, BudgetSetting cap) {
  if (!setting) return std::nullopt;
  return BudgetSetting{.rate = std::min(setting->rate, cap.rate),
                       .burst = std::min(setting->burst, cap.burst)};
}

}  // namespace

Budget::Budget(std::optional<BudgetSetting> setting, std::uint16_t relay_port)
    : endpoints_(setting),
      relay_port_endpoints_(relay_port != 0 ? at_most(setting, kRelayPortBudget) : std::nullopt),
      pairs_(at_most(setting, kPairBudget)),
      targets_(setting),
      relay_port_(relay_port) {}

bool Budget::admit_endpoint(std::uint64_t key, std::uint16_t port, Clock::time_point now) {
  TokenBuckets& buckets =
      relay_port_ != 0 && port == relay_port_ ? relay_port_endpoints_ : endpoints_;
  if (buckets.admit(key, now)) return true;
  ++dropped_;
  return false;
}

bool Budget::admit_pair(std::uint64_t pair_key, std::uint64_t target_key, Clock::time_point now) {
  // The pair first: a requester over its share must not use up the target's.
  if (pairs_.admit(pair_key, now) && targets_.admit(target_key, now)) return true;
  ++dropped_;
  return false;
}

bool Budget::admit(Ipv4 ip, std::uint16_t port, Clock::time_point now) {
  return admit_endpoint(endpoint_key(ip, port), port, now);
}

bool Budget::admit_introduction(Ipv4 requester, Ipv4 ip, std::uint16_t port,
                                Clock::time_point now) {
  return admit_pair(keyed_hash(address_bits(requester) << 32 | address_bits(ip)) ^ port,
                    endpoint_key(ip, port), now);
}

namespace {

// The top bit set, which no IPv4 endpoint's key (48 bits) has: an IPv6
// endpoint never shares a key with an IPv4 one, only, as any two keys may, a
// slot.
constexpr std::uint64_t kIpv6Key = std::uint64_t{1} << 63;

std::uint64_t endpoint_key(const Ipv6& ip, std::uint16_t port) {
  return keyed_hash(keyed_hash(ip) ^ port) | kIpv6Key;
}

}  // namespace

bool Budget::admit(const Ipv6& ip, std::uint16_t port, Clock::time_point now) {
  return admit_endpoint(endpoint_key(ip, port), port, now);
}

bool Budget::admit_introduction(const Ipv6& requester, const Ipv6& ip, std::uint16_t port,
                                Clock::time_point now) {
  return admit_pair(
      (keyed_hash(keyed_hash(requester) ^ std::rotl(keyed_hash(ip), 1)) ^ port) | kIpv6Key,
      endpoint_key(ip, port), now);
}

void Budget::report_drops() {
  if (dropped_ == 0) return;
  log(LogLevel::warn, kTarget, "datagrams dropped over the per-endpoint budget: {}", dropped_);
  dropped_ = 0;
}

}  // namespace kestrum
