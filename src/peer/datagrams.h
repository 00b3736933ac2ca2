// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The datagrams a peer speaks. To and from the relay only the relay's own,
// told by length (1, 2 and 8 bytes to an IPv4 relay, 1, 2 and 20 to an IPv6
// one); between peers only the peer's own, which
// open with the 8-byte `kPeerMagic` and a kind byte and so are never shorter
// than 9 bytes: the two kinds cannot be mistaken for each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ipv6.h"
#include "base/wire.h"

namespace kestrum::peer {

// Relay datagrams a peer sends.
// A probe carrying `value`, which the relay echoes unchanged.
[[nodiscard]] std::array<std::byte, 1> probe_datagram(std::byte value);
[[nodiscard]] std::array<std::byte, 2> registration_datagram(std::uint16_t port);
// 8 bytes for an IPv4 target, 20 for an IPv6 one: a relay of the target's
// family is the one to ask.
[[nodiscard]] std::vector<std::byte> introduction_request(std::uint16_t port, Endpoint target);

// A one-byte datagram from the relay: the echo of a probe if `value` is the
// probe's byte.
struct ProbeEcho {
  std::byte value;
  friend bool operator==(const ProbeEcho&, const ProbeEcho&) = default;
};

using RelayDatagram = std::variant<ProbeEcho, Introduction>;

// A datagram from a relay of `family`: 1 byte is a probe echo (or a forgery
// of one); an introduction is 8 bytes from an IPv4 relay and 20 from an IPv6
// one, of a peer of the relay's family. Anything else is nothing the relay
// sends to a peer.
[[nodiscard]] std::optional<RelayDatagram> parse_relay_datagram(std::span<const std::byte> data,
                                                                Address::Family family);

// "KESTRUMP": the first 8 bytes of every datagram between peers.
inline constexpr std::array<std::byte, 8> kPeerMagic = {
    std::byte{'K'}, std::byte{'E'}, std::byte{'S'}, std::byte{'T'},
    std::byte{'R'}, std::byte{'U'}, std::byte{'M'}, std::byte{'P'}};

// Whether `data` begins with `kPeerMagic`, so is the peer's own (well formed
// or not) and never the application's: a connected peer's datagram without
// it is handed to the application, and the application may not send one with
// it.
[[nodiscard]] bool has_peer_magic(std::span<const std::byte> data);

// Byte 8 of a peer datagram.
enum class PeerKind : std::uint8_t {
  hello = 'H',    // a punch: asks to be answered
  answer = 'A',   // the reply to a hello
  message = 'M',  // followed by up to `kMaxMessage` bytes, any content
  goodbye = 'G',  // the sender closed this peer: it sends nothing more
};

struct PeerDatagram {
  PeerKind kind;
  std::string_view text;  // a message's bytes, viewing the datagram; empty otherwise
};

// The magic, `kind` and, for a message, `text`. `text` is at most `kMaxMessage`
// bytes, and empty unless `kind` is a message.
[[nodiscard]] std::vector<std::byte> peer_datagram(PeerKind kind, std::string_view text = {});

// A peer datagram: the magic, a known kind, and text only after a message
// kind (at most `kMaxMessage` bytes). Anything else is nullopt.
[[nodiscard]] std::optional<PeerDatagram> parse_peer_datagram(std::span<const std::byte> data);

}  // namespace kestrum::peer
