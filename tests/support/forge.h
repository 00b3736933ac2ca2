// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Datagrams with a source of the sender's choice, as a sender that forges
// addresses can send them.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrum::testing {

// A raw IPv4 socket that sends UDP datagrams to 127.0.0.1 from any address
// and port. Needs CAP_NET_RAW; `ready` says whether it could be opened. It
// sends in the network namespace it was opened in.
class ForgingSender {
 public:
  ForgingSender();
  ForgingSender(const ForgingSender&) = delete;
  ForgingSender& operator=(const ForgingSender&) = delete;
  ~ForgingSender();

  [[nodiscard]] bool ready() const { return fd_ >= 0; }

  // Sends `payload` from `from`:`from_port` (the address in host order) to
  // 127.0.0.1:`to_port`; the kernel fills in the IP header's length,
  // identification and checksum, and a UDP checksum of 0 means none.
  bool send(std::uint32_t from, std::uint16_t from_port, std::uint16_t to_port,
            const std::vector<std::uint8_t>& payload) const;

 private:
  int fd_;
};

}  // namespace kestrum::testing
