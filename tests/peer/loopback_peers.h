// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A session's relay and another peer played by UDP clients on loopback,
// for the tests of `Session` and of the C interface over it.
#pragma once

#include <cstdint>
#include <kestrum/peer.hpp>
#include <vector>

#include "peer/datagrams.h"
#include "support/loopback.h"

namespace kestrum::testing {

inline constexpr std::array<std::uint8_t, 4> kLoopbackIp = {127, 0, 0, 1};

// The introduction of `other`, declared at its own port.
inline peer::Introduction introduction_of(const UdpClient& other) {
  return {.port = other.port,
          .nat_port = other.port,
          .ip = {other.octets[0], other.octets[1], other.octets[2], other.octets[3]}};
}

// Echoes the `nth` probe among the next datagrams `relay` takes from the
// session at `session_port`, as the relay would, leaving the ones before
// unanswered; false when it does not come.
inline bool echo_probe(const UdpClient& relay, std::uint16_t session_port, int nth = 1) {
  for (int i = 0; i < 4 * nth; ++i) {
    const auto datagram = relay.receive();
    if (!datagram) return false;
    if (datagram->size() == 1 && --nth == 0) {
      relay.send(*datagram, session_port);
      return true;
    }
  }
  return false;
}

// Takes the session's hello at `other` and answers it, so that the session
// connects; false when no hello comes.
inline bool answer_hello(const UdpClient& other, std::uint16_t session_port) {
  const auto hello = peer::peer_datagram(peer::PeerKind::hello);
  const auto datagram = other.receive();
  if (!datagram || datagram->size() != hello.size()) return false;
  const auto answer = peer::peer_datagram(peer::PeerKind::answer);
  const auto* first = reinterpret_cast<const std::uint8_t*>(answer.data());
  other.send(std::vector<std::uint8_t>(first, first + answer.size()), session_port);
  return true;
}

}  // namespace kestrum::testing
