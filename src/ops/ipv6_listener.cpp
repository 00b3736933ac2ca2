// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/ipv6_listener.h"

#include <fmt/format.h>

#include "base/decimal.h"
#include "logging/logger.h"

namespace kestrum {
namespace {

// Whether `text` is "on", in any case of its letters.
constexpr bool is_on(std::string_view text) {
  return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') &&
         (text[1] == 'n' || text[1] == 'N');
}

}  // namespace

Ipv6ListenerSpec parse_ipv6_listener(std::optional<std::string_view> value) {
  if (!value || is_off(*value)) return {.on = false, .fault = ""};
  if (is_on(*value)) return {.on = true, .fault = ""};
  return {.on = false,
          .fault = fmt::format(
              "invalid KESTRUM_IPV6 '{}' (want on or off; the default off applies)", *value)};
}

bool configure_ipv6_listener(std::optional<std::string_view> value) {
  const Ipv6ListenerSpec spec = parse_ipv6_listener(value);
  if (!spec.fault.empty()) write_setting_warning(spec.fault);
  return spec.on;
}

}  // namespace kestrum
