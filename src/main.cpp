// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The process entry and the relay's server loop.
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "cli/command_line.h"
#include "cli/error_report.h"
#include "cli/options.h"
#include "cli/process_start.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "relay/batch.h"
#include "relay/own_address.h"
#include "relay/registry.h"
#include "relay/udp_socket.h"

namespace kestrum {
namespace {

constexpr std::chrono::milliseconds kReceiveTimeout{100};
// How often the interfaces' addresses are read again. Between two readings a
// new address is not yet known as the relay's own, yet a datagram the relay
// sends to it still arrives with that address as both source and
// destination and is dropped; reading them costs a netlink dump, so it is
// done off the datagram path.
constexpr std::chrono::seconds kAddressRefresh{15};

}  // namespace

// Sets up logging and options, binds the socket and serves datagrams until a
// socket call fails; returns that failure. Never returns otherwise.
[[nodiscard]] std::optional<ErrorReport> main(std::span<char* const> args) {
  configure_logging();
  const Options opts = parse_or_exit(options(), args);

  UdpSocket socket;
  if (const int error = socket.bind(opts.port)) return wrap_os_error(error);
  if (const int error = socket.report_destinations()) return wrap_os_error(error);
  log(LogLevel::info, kTarget, "Listening on port {}", opts.port);

  Connections connections;
  Clock::time_point last_flush = Clock::now();
  ReceiveBatch batch;
  OwnAddresses own{.port = socket.local_port(),
                   .interfaces = interface_addresses().value_or(std::vector<Ipv4>{})};
  Clock::time_point last_address_read = Clock::now();
  std::vector<Reply> replies;
  replies.reserve(2 * ReceiveBatch::kSize);

  // A turn's log lines go out together, before its replies.
  hold_log_lines(true);
  for (;;) {
    if (Clock::now() - last_flush > kExpiryTimeout) {
      flush_old_connections(connections, Clock::now());
      last_flush = Clock::now();
    }
    if (Clock::now() - last_address_read > kAddressRefresh) {
      // Unreadable, they are kept as they were.
      if (auto addresses = interface_addresses()) own.interfaces = std::move(*addresses);
      last_address_read = Clock::now();
    }
    if (const int error = socket.set_receive_timeout(kReceiveTimeout)) {
      write_held_log_lines();
      return wrap_os_error(error);
    }

    const int error = serve_batch(socket, batch, own, connections, replies);
    // The relay has no signal handlers, so EINTR only means that the process
    // was stopped and continued (job control, a debugger, a container pause):
    // an idle turn like the timeout, not a reason to drop every registration.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR) continue;
    if (error != 0) return wrap_os_error(error);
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
