// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Asking the relay's metrics listener on loopback over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/fd.h"

namespace kestrum::testing {

inline constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Binds the TCP socket `fd` to 127.0.0.1 on a port of the system's choice
// and listens on it with `backlog`: the port, or 0 when either failed.
std::uint16_t listen_on_loopback(int fd, int backlog);

// A TCP connection to 127.0.0.1:`port` from 127.0.0.`last_octet`, retried
// for a while (5 s), since the listener starts just after the relay's
// Listening line; closed when none came.
Fd connect_from(std::uint8_t last_octet, std::uint16_t port);

// The same from 127.0.0.1.
Fd connect_to(std::uint16_t port);

// Everything that comes on `fd` until the server closes, or what came within
// `timeout`.
std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends `bytes` on a fresh connection and returns everything that comes back
// until the server closes, or what came within `timeout`.
std::string ask(std::uint16_t port, std::string_view bytes,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The body of an HTTP reply: what follows the head; "" without one.
std::string body_of(const std::string& reply);

// Sample lines of an exposition by name and labels ("a_total{kind=\"x\"}") to
// their values.
std::map<std::string, std::string> samples(const std::string& body);

}  // namespace kestrum::testing
