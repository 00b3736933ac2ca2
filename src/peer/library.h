// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The texts of the library's own errors, one set for the C++ error category
// and kestrum_describe().
#pragma once

#include <kestrum/peer.hpp>

namespace kestrum::peer {

[[nodiscard]] constexpr const char* send_error_text(SendError error) {
  switch (error) {
    case SendError::not_accepted:
      return "no accepted peer at that endpoint";
    case SendError::too_long:
      return "message longer than 1223 bytes";
    case SendError::queue_full:
      return "64 messages already wait for the connection";
    case SendError::not_connected:
      return "peer not connected yet";
    case SendError::own_header:
      return "datagram begins with kestrum's own peer header";
  }
  return "unknown status";
}
static_assert(kMaxMessage == 1223 && kMaxPending == 64, "the texts above name both");

}  // namespace kestrum::peer
