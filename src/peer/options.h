// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The command line of `kestrum-peer`.
#pragma once

#include <cstdint>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::peer {

// The STUN port when --stun names none.
inline constexpr std::uint16_t kStunPort = 3478;

// A host as the command line names it (a relay's, the STUN or TURN
// server's): a name or an IPv4 address, or an IPv6 address in brackets as
// written ("[2001:db8::1]"), which the program takes as that address alone.
// No host has a ':' outside brackets, and none a zone ("%eth0").

// A relay as the command line names it: HOST:PORT, or a DNS name whose SRV
// records list a set of relays.
struct RelayName {
  std::string host;                   // a host as above, resolved by the program
  std::optional<std::uint16_t> port;  // none: `host` names SRV records
  friend bool operator==(const RelayName&, const RelayName&) = default;
};

struct PeerOptions {
  std::vector<RelayName> relays;  // in the order given, at least one
  std::uint16_t port = 0;         // local UDP port; 0 lets the system choose
  std::optional<Endpoint> connect;
  std::optional<std::string> message;
  std::string stun_host;  // a host as above; empty: no discovery
  std::uint16_t stun_port = kStunPort;
  std::string turn_host;  // a host as above; empty: no TURN server
  std::uint16_t turn_port = kStunPort;
  std::string turn_user;                          // with --turn
  std::optional<std::string> turn_password_file;  // none: KESTRUM_TURN_PASSWORD
  RelayedPolicy relayed = RelayedPolicy::never;   // fallback with --turn unless given
};

struct HelpRequest {};

struct UsageError {
  std::string message;  // one line, without the program name or a line end
};

using ParsedOptions = std::variant<PeerOptions, HelpRequest, UsageError>;

// Parses the arguments after the program name, in order: the first help
// request or error decides. Options take their value as the next argument or,
// for long ones, after "=", or, for short ones, attached ("-p4001"). An option
// given twice, in either spelling, is an error, except --relay, which adds a
// relay each time. "--" ends the options; no positional arguments are taken.
[[nodiscard]] ParsedOptions parse_peer_options(std::span<const std::string_view> args);

// The TURN password: the first line of `file` when there is one, else
// `environment` (KESTRUM_TURN_PASSWORD's value, null when unset); or why
// there is none. Never from the command line, where every user of the host
// can read it.
[[nodiscard]] std::variant<std::string, UsageError> turn_password(
    const std::optional<std::string>& file, const char* environment);

// The help screen, ending in a line end.
extern const std::string_view kPeerHelp;

}  // namespace kestrum::peer
