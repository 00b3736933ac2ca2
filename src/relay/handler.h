// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's datagram protocol. The kind of a datagram is told by its length:
// 1 byte is a probe, 2 bytes a registration, 8 bytes a registration with an
// introduction request; every other length is ignored with a warning.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

#include "relay/counters.h"
#include "relay/registry.h"
#include "relay/udp_socket.h"

namespace kestrum {

// Acts on one datagram `data` received from `addr`: updates `connections` and
// sends any replies on `socket`, and counts what it did in `counters`. Never
// fails; failed sends are counted and otherwise ignored.
void handle_packet(const UdpSocket& socket, Connections& connections,
                   std::span<const std::byte> data, const sockaddr_storage& addr,
                   RelayCounters& counters);

}  // namespace kestrum
