// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The client registry: for every public IPv4 address, the clients seen behind
// it. Owned by the server loop and lent to the handler and the expiry pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wire.h"
#include "relay/connections.h"

namespace kestrum {

// The longest the server loop spends on one slice of an expiry pass before
// it turns to the socket again, and so, with one step (64 slots or group
// entries), the longest a datagram waits for it: at 200,000 datagrams a
// second, 50 of them, and a probe well under a millisecond.
inline constexpr Clock::duration kExpirySlice = std::chrono::microseconds(250);

// The most that KESTRUM_MAX_CLIENTS may ask for, and the most clients one
// address can have: one per declared port.
inline constexpr std::size_t kMaxClientsSetting = 100'000'000;
inline constexpr std::size_t kMaxClientsPerAddressSetting = 65'536;

// What the values of KESTRUM_MAX_CLIENTS and KESTRUM_MAX_CLIENTS_PER_ADDRESS
// (nullopt when not set) ask for: decimal numbers from 1 to the maxima above.
// A value not understood leaves its default, with the reason in `faults`.
struct LimitsSpec {
  RegistryLimits limits;
  std::vector<std::string> faults;
};
[[nodiscard]] LimitsSpec parse_registry_limits(std::optional<std::string_view> clients,
                                               std::optional<std::string_view> per_address);

// The same, writing one warning line to descriptor 2 for each fault.
[[nodiscard]] RegistryLimits configure_registry_limits(std::optional<std::string_view> clients,
                                                       std::optional<std::string_view> per_address);

// At most one warning about refused clients every this long.
inline constexpr Clock::duration kRefusalWarningInterval = std::chrono::seconds(10);

enum class Registration : std::uint8_t { refreshed, created, refused };

// Inserts the client (ip, port) or refreshes its entry with `nat_port` and the
// instant `now`, logging new and changed mappings. A new client that the
// registry's limits keep out is not registered, and logs nothing but a
// warning, at most one each kRefusalWarningInterval, which counts those
// refused since the one before. `at` is the number of the relay's address
// the client came to (see `Connections::upsert`); `others` the clients of
// the other family's registry, which count against KESTRUM_MAX_CLIENTS too
// (the limit per address is an address's own, so of one family).
Registration add_connection(Connections& connections, Ipv4 ip, std::uint16_t port,
                            std::uint16_t nat_port, Clock::time_point now, std::uint8_t at = 0,
                            std::size_t others = 0);
// The same for the IPv6 registry. Log lines write the address as
// format_ipv6 does, in brackets before a port: "setting mapping:
// [2001:db8::7]:500 (nat=401)"; at most one warning about refused IPv6
// clients each kRefusalWarningInterval, apart from IPv4 ones.
Registration add_connection(Connections6& connections, const Ipv6& ip, std::uint16_t port,
                            std::uint16_t nat_port, Clock::time_point now, std::uint8_t at = 0,
                            std::size_t others = 0);

// The entry behind `ip` whose declared port is `port`, else the first whose
// NAT-mapped port is `port`, else null. The pointer is valid until the
// registry next changes.
[[nodiscard]] const Connection* find_target(const Connections& connections, Ipv4 ip,
                                            std::uint16_t port);
[[nodiscard]] const Connection6* find_target(const Connections6& connections, const Ipv6& ip,
                                             std::uint16_t port);

// The expiry pass, whole: drops every entry more than `kExpiryTimeout` older
// than `now`, and every address left without entries, logging each address
// cleared ("clearing mapping: 2001:db8::7 (all ports)" for IPv6). Returns the
// number of entries dropped.
std::size_t flush_old_connections(Connections& connections, Clock::time_point now);
std::size_t flush_old_connections(Connections6& connections, Clock::time_point now);

// The same pass in slices, for the server loop: `Connections::start_expiry`
// begins it, each `expire_slice` carries it on, a step of 64 slots or group entries at a
// time, until `clock` (the loop's) reads `deadline` or later, or the pass is
// over, and is then true. Other operations may come between slices; the
// result is the pass's at `now`, each entry judged with the time stamp it has
// when the pass comes to it.
// The lines of a slice count against the limit on datagrams' lines at the
// time it began, `deadline` less kExpirySlice, and then at each reading of
// `clock`.
[[nodiscard]] bool expire_slice(Connections& connections, Clock::time_point deadline,
                                Clock::time_point (*clock)());

// Both registries' expiry passes as one: begun together, carried on by the
// same slices (the IPv4 table's first, then the IPv6 one's), over when both
// are. The server loop uses these in place of the one-table forms above.
void start_expiry(Connections& connections, Connections6& connections6, Clock::time_point now);
[[nodiscard]] bool expiring(const Connections& connections, const Connections6& connections6);
[[nodiscard]] bool expire_slice(Connections& connections, Connections6& connections6,
                                Clock::time_point deadline, Clock::time_point (*clock)());

}  // namespace kestrum
