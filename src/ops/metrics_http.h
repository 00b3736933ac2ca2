// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The HTTP that the metrics listener speaks: the head of one request, taken
// whole or not at all, the one reply to it, and the caps on how many
// connections it holds. Nothing here touches a socket or reads a clock.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// A request's head, up to and with its blank line, must fit in this many bytes.
inline constexpr std::size_t kMaxRequestHead = 4096;

// The reply to `received`, what a client has sent so far, or nullopt while
// its head may still come. `ended` says nothing more will come (the client
// shut its side, or its time ran out); an empty reply then means: close
// without a word, as for a client that never sent a byte. GET and HEAD of
// /metrics get 200 with `exposition()` as the body (HEAD without it); other
// paths 404, other methods 405, a head that is malformed, too large or cut
// short 400. Every reply ends the connection. `date` is the Date header.
[[nodiscard]] std::optional<std::string> reply_to_request(
    std::string_view received, bool ended, std::string_view date,
    absl::FunctionRef<std::string()> exposition);

// The reply to a connection over a cap, sent before it is closed unread.
[[nodiscard]] std::string over_cap_reply(bool address_full, std::string_view date);

// `time` as an HTTP date: "Thu, 17 Dec 2026 18:04:07 GMT".
[[nodiscard]] std::string http_date(std::time_t time);

// Open connections by client address, under a cap for each address and one
// for all. Invariant: open() is the sum of the counts of the addresses.
class ConnectionCaps {
 public:
  enum class Admission { taken, address_full, server_full };

  ConnectionCaps(std::size_t total, std::size_t per_address)
      : total_(total), per_address_(per_address) {}

  // Counts one more connection from `address` when both caps allow it.
  Admission take(std::uint32_t address);
  // Ends one connection that take() counted.
  void release(std::uint32_t address);

  [[nodiscard]] std::size_t open() const { return open_; }

 private:
  std::size_t total_;
  std::size_t per_address_;
  std::size_t open_ = 0;
  absl::flat_hash_map<std::uint32_t, std::size_t> by_address_;
};

}  // namespace kestrum
