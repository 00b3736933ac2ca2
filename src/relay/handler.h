// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's datagram protocol. The kind of a datagram is told by its length:
// 1 byte is a probe, 2 bytes a registration, 8 bytes a registration with an
// introduction request; every other length is ignored with a warning.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

#include "relay/budget.h"
#include "relay/registry.h"
#include "relay/udp_socket.h"

namespace kestrum {

// Acts on one datagram `data` received from `addr`: updates `connections` and
// sends any replies on `socket`. Never fails; failed sends are ignored.
// The datagram and each reply are spent from the `budget` of the endpoint
// they come from or go to; one over budget is dropped as if lost: a dropped
// request changes nothing and logs nothing, a dropped reply is not sent.
void handle_packet(const UdpSocket& socket, Connections& connections, Budget& budget,
                   std::span<const std::byte> data, const sockaddr_storage& addr);

}  // namespace kestrum
