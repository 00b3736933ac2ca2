// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/receive_buffer.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include "base/decimal.h"
#include "logging/logger.h"

namespace kestrum {
namespace {

// What a small datagram takes of the buffer as it waits (its socket buffer's
// true size, as the kernel counts it on loopback): 212,992 bytes hold 256.
constexpr int kSmallDatagramCost = 832;

}  // namespace

int parse_receive_buffer(std::optional<std::string_view> value, std::string& fault) {
  fault.clear();
  if (!value) return kReceiveBufferBytes;
  if (const auto bytes =
          parse_decimal<unsigned>(*value, kMinReceiveBufferBytes, kMaxReceiveBufferBytes)) {
    return static_cast<int>(*bytes);
  }
  fault = fmt::format(
      "invalid KESTRUM_RECEIVE_BUFFER '{}' (want a number of bytes from {} to {}; the default {} "
      "applies)",
      *value, kMinReceiveBufferBytes, kMaxReceiveBufferBytes, kReceiveBufferBytes);
  return kReceiveBufferBytes;
}

int configure_receive_buffer(std::optional<std::string_view> value) {
  std::string fault;
  const int bytes = parse_receive_buffer(value, fault);
  if (!fault.empty()) write_setting_warning(fault);
  return bytes;
}

std::optional<ReceiveBufferGrant> ask_receive_buffer(int fd, int bytes) {
  const bool forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
  if (!forced && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return std::nullopt;
  }
  int read_back = 0;
  socklen_t size = sizeof read_back;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &read_back, &size) != 0) return std::nullopt;
  return ReceiveBufferGrant{.asked = bytes, .read_back = read_back, .forced = forced};
}

std::optional<std::string> receive_buffer_warning(const ReceiveBufferGrant& grant) {
  const int granted = grant.read_back / 2;
  if (granted >= grant.asked) return std::nullopt;
  return fmt::format(
      "receive buffer of {} bytes instead of the {} asked for: net.core.rmem_max caps it, so a "
      "burst of more than about {} datagrams is dropped; raise it with "
      "`sysctl -w net.core.rmem_max={}` or ask for less with KESTRUM_RECEIVE_BUFFER",
      granted, grant.asked, grant.read_back / kSmallDatagramCost, grant.asked);
}

}  // namespace kestrum
