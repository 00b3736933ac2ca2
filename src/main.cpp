// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The process entry and the relay's server loop.
#include <cerrno>
#include <chrono>
#include <optional>

#include "cli/command_line.h"
#include "cli/error_report.h"
#include "cli/options.h"
#include "cli/process_start.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "relay/handler.h"
#include "relay/registry.h"
#include "relay/udp_socket.h"

namespace kestrum {
namespace {

constexpr std::chrono::milliseconds kReceiveTimeout{100};
// The wait for a datagram between two slices of an expiry pass.
constexpr std::chrono::microseconds kFlushPoll{100};
constexpr std::size_t kBufferSize = 4096;

}  // namespace

// Sets up logging and options, binds the socket and serves datagrams until a
// socket call fails; returns that failure. Never returns otherwise.
[[nodiscard]] std::optional<ErrorReport> main(std::span<char* const> args) {
  configure_logging();
  const Options opts = parse_or_exit(options(), args);

  UdpSocket socket;
  if (const int error = socket.bind(opts.port)) return wrap_os_error(error);
  log(LogLevel::info, kTarget, "Listening on port {}", opts.port);

  Connections connections;
  Clock::time_point last_flush = Clock::now();
  std::array<std::byte, kBufferSize> buffer{};

  for (;;) {
    // The pass runs in slices between datagrams, so that the socket is never
    // left unread for long; while one is in progress the loop only polls.
    if (!connections.expiring() && Clock::now() - last_flush > kExpiryTimeout) {
      start_flush(connections, Clock::now());
    }
    if (connections.expiring() && flush_slice(connections, Clock::now() + kFlushSlice)) {
      last_flush = Clock::now();
    }
    const auto timeout = connections.expiring() ? kFlushPoll : kReceiveTimeout;
    if (const int error = socket.set_receive_timeout(timeout)) return wrap_os_error(error);

    sockaddr_storage addr{};
    const auto [size, error] = socket.receive(buffer, addr);
    // The relay has no signal handlers, so EINTR only means that the process
    // was stopped and continued (job control, a debugger, a container pause):
    // an idle turn like the timeout, not a reason to drop every registration.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR) continue;
    if (error != 0) return wrap_os_error(error);
    handle_packet(socket, connections, std::span(buffer).first(size), addr);
  }
}

}  // namespace kestrum

int main(int argc, char** argv) {
  kestrum::prepare_process();
  if (const auto report = kestrum::main(std::span(argv, static_cast<std::size_t>(argc)))) {
    kestrum::write_report(*report);
    return 1;
  }
  return 0;
}
