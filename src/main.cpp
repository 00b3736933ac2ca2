// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The process entry and the relay's server loop.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/process_start.h"
#include "cli/command_line.h"
#include "cli/error_report.h"
#include "cli/options.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "ops/metrics.h"
#include "ops/notify.h"
#include "relay/batch.h"
#include "relay/budget.h"
#include "relay/own_address.h"
#include "relay/registry.h"
#include "relay/udp_socket.h"

namespace kestrum {
namespace {

constexpr std::chrono::milliseconds kReceiveTimeout{100};
// The wait for a datagram between two slices of an expiry pass.
constexpr std::chrono::microseconds kFlushPoll{100};
// How often the interfaces' addresses are read again. Between two readings a
// new address is not yet known as the relay's own, yet a datagram the relay
// sends to it still arrives with that address as both source and
// destination and is dropped; reading them costs a netlink dump, so it is
// done off the datagram path.
constexpr std::chrono::seconds kAddressRefresh{15};

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// `took` is the time the pass's slices took, without the datagrams between them.
void count_expiry_pass(RelayCounters& counters, Clock::duration took,
                       const Connections& connections) {
  counters.expiry_passes.add();
  const auto ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count());
  if (ns > counters.longest_expiry_pass_ns.get()) counters.longest_expiry_pass_ns.set(ns);
  counters.clients.set(connections.client_count());
  counters.addresses.set(connections.address_count());
}

}  // namespace

// Sets up logging and options, binds the socket, starts the metrics listener
// when asked, tells systemd it is ready, and serves datagrams until a socket
// call fails; returns that failure. Never returns otherwise. The loop keeps the
// counters and reports to systemd between datagrams; the metrics listener
// only reads the counters, on threads of its own.
[[nodiscard]] std::optional<ErrorReport> main(std::span<char* const> args) {
  configure_logging();
  const Options opts = parse_or_exit(options(), args);
  const std::optional<BudgetSetting> budget_setting =
      configure_budget(environment_value("KESTRUM_BUDGET"));

  UdpSocket socket;
  if (const int error = socket.bind(opts.port)) return wrap_os_error(error);
  if (const int error = socket.report_destinations()) return wrap_os_error(error);
  Budget budget(budget_setting, socket.local_port());
  log(LogLevel::info, kTarget, "Listening on port {}", opts.port);

  RelayCounters counters;
  const auto metrics =
      start_metrics(environment_value("KESTRUM_METRICS"), socket, counters, log_counts());
  Connections connections;
  Clock::time_point last_flush = Clock::now();
  ReceiveBatch batch;
  OwnAddresses own{.port = socket.local_port(),
                   .interfaces = interface_addresses().value_or(std::vector<Ipv4>{})};
  Clock::time_point last_address_read = Clock::now();
  std::vector<Reply> replies;
  Notifier notifier = Notifier::from_environment(last_flush);
  notifier.ready(last_flush, counters);
  Clock::duration pass_work{};
  replies.reserve(2 * ReceiveBatch::kSize);
  // While a pass is in progress, the loop serves every datagram queued before
  // it takes the next slice, or for as long as a slice when they keep coming:
  // one datagram per slice would serve a few hundred a second.
  bool socket_empty = true;
  Clock::time_point next_slice{};

  // A turn's log lines go out together, before its replies.
  hold_log_lines(true);
  for (;;) {
    const Clock::time_point now = Clock::now();
    notifier.tick(now, counters);
    // The pass runs in slices between datagrams, so that the socket is never
    // left unread for long; while one is in progress the loop only polls.
    if (!connections.expiring() && now - last_flush > kExpiryTimeout) {
      start_flush(connections, Clock::now());
      pass_work = {};
    }
    if (connections.expiring() && (socket_empty || now >= next_slice)) {
      const Clock::time_point start = Clock::now();
      const bool done = flush_slice(connections, start + kFlushSlice);
      next_slice = Clock::now() + kFlushSlice;
      pass_work += Clock::now() - start;
      if (done) {
        budget.report_drops();
        last_flush = Clock::now();
        count_expiry_pass(counters, pass_work, connections);
      }
    }
    if (Clock::now() - last_address_read > kAddressRefresh) {
      // Unreadable, they are kept as they were.
      if (auto addresses = interface_addresses()) own.interfaces = std::move(*addresses);
      last_address_read = Clock::now();
    }
    const auto timeout = connections.expiring() ? kFlushPoll : kReceiveTimeout;
    if (const int error = socket.set_receive_timeout(timeout)) {
      write_held_log_lines();
      return wrap_os_error(error);
    }

    const int error = serve_batch(socket, batch, own, connections, budget, counters, replies);
    // The relay has no signal handlers, so EINTR only means that the process
    // was stopped and continued (job control, a debugger, a container pause):
    // an idle turn like the timeout, not a reason to drop every registration.
    socket_empty = error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR;
    if (socket_empty) continue;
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
