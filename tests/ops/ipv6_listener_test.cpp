// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/ipv6_listener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kestrum {
namespace {

// What KESTRUM_IPV6 may say: on or off in any case; unset is off; anything
// else is off with a warning, as the other settings keep their default.
TEST(Ipv6ListenerSetting, OnOrOffInAnyCaseElseOffWithAWarning) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
    bool fault;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {"on", true, false},   {"ON", true, false},
      {"On", true, false},          {"off", false, false}, {"OFF", false, false},
      {"oFf", false, false},        {"", false, true},     {"1", false, true},
      {"yes", false, true},         {"true", false, true}, {" on", false, true},
      {"on ", false, true},         {"onn", false, true},  {"o", false, true},
  };
  for (const Case& c : cases) {
    const Ipv6ListenerSpec spec = parse_ipv6_listener(c.value);
    EXPECT_EQ(spec.on, c.on) << c.value.value_or("(unset)");
    EXPECT_EQ(!spec.fault.empty(), c.fault) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(parse_ipv6_listener("yes").fault,
            "invalid KESTRUM_IPV6 'yes' (want on or off; the default off applies)");
}

}  // namespace
}  // namespace kestrum
