// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay socket's receive buffer, sized for bursts. The kernel's default
// (net.core.rmem_default, 212,992 bytes on Debian) holds about 256 small
// datagrams, so a burst that arrives while the loop is busy for a moment (a
// stop and continue, a page fault, a slice of the expiry pass) is dropped past
// that. The relay asks for room for several thousand instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// What the relay asks for unless KESTRUM_RECEIVE_BUFFER says otherwise: 8 MiB,
// which the kernel doubles for its own bookkeeping; about 20,000 small
// datagrams.
inline constexpr int kReceiveBufferBytes = 8 << 20;
// The range KESTRUM_RECEIVE_BUFFER may ask for: from a quarter of the
// kernel's default to 1 GiB, whose double the kernel still counts.
inline constexpr int kMinReceiveBufferBytes = 64 << 10;
inline constexpr int kMaxReceiveBufferBytes = 1 << 30;

// The bytes that `value`, the value of KESTRUM_RECEIVE_BUFFER (nullopt when it
// is not set), asks for, or `kReceiveBufferBytes` when it is not set or is not
// a decimal number in range; then `fault` is set to the warning.
[[nodiscard]] int parse_receive_buffer(std::optional<std::string_view> value, std::string& fault);

// The same, writing the warning for a faulty value.
[[nodiscard]] int configure_receive_buffer(std::optional<std::string_view> value);

struct ReceiveBufferGrant {
  int asked;      // bytes asked for
  int read_back;  // SO_RCVBUF as read back: twice what the kernel granted
  bool forced;    // SO_RCVBUFFORCE was allowed (CAP_NET_ADMIN), past net.core.rmem_max
};

// Asks for `bytes` of receive buffer on socket `fd`: with SO_RCVBUFFORCE,
// which only CAP_NET_ADMIN may use, else with SO_RCVBUF, which the kernel
// caps at net.core.rmem_max. nullopt when neither can be set or read back.
[[nodiscard]] std::optional<ReceiveBufferGrant> ask_receive_buffer(int fd, int bytes);

// The warning to log when the kernel granted less than was asked for, naming
// the sysctl that capped it; nullopt when it granted all.
[[nodiscard]] std::optional<std::string> receive_buffer_warning(const ReceiveBufferGrant& grant);

}  // namespace kestrum
