// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The process entry: the relay's start-up, in order, and its server loop.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_start.h"
#include "cli/command_line.h"
#include "cli/error_report.h"
#include "cli/options.h"
#include "logging/line_limit.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "ops/ipv6_listener.h"
#include "ops/metrics.h"
#include "ops/notify.h"
#include "ops/receive_buffer.h"
#include "ops/server_loop.h"
#include "relay/own_address.h"
#include "relay/state.h"
#include "relay/udp_socket.h"

namespace kestrum {
namespace {

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

// Sets up logging and options, binds the socket, starts the metrics listener
// when asked, tells systemd it is ready, and serves datagrams until a socket
// call fails; returns that failure. Never returns otherwise. The metrics
// listener only reads the counters, on threads of its own, which never take
// a SIGHUP: this thread does, and logs it once the turn it came in is over.
[[nodiscard]] std::optional<ErrorReport> main(std::span<char* const> args) {
  configure_logging();
  const Options opts = parse_or_exit(options(), args);
  const std::optional<BudgetSetting> budget = configure_budget(environment_value("KESTRUM_BUDGET"));
  const RegistryLimits limits =
      configure_registry_limits(environment_value("KESTRUM_MAX_CLIENTS"),
                                environment_value("KESTRUM_MAX_CLIENTS_PER_ADDRESS"));
  const int receive_buffer = configure_receive_buffer(environment_value("KESTRUM_RECEIVE_BUFFER"));
  limit_caused_lines(configure_line_rate(environment_value("KESTRUM_LOG_RATE")));
  const bool ipv6 = configure_ipv6_listener(environment_value("KESTRUM_IPV6"));

  UdpSocket socket;
  if (const OsError error = socket.bind(opts.port)) return wrap_os_error(error.code);
  if (const OsError error = socket.report_destinations()) return wrap_os_error(error.code);
  // The IPv6 socket takes the port the IPv4 one has, also one the system
  // chose; the relay does not start when it cannot.
  std::optional<UdpSocket> socket6;
  if (ipv6) {
    socket6.emplace();
    if (const OsError error = socket6->bind6(socket.local_port())) {
      return wrap_os_error(error.code);
    }
    if (const OsError error = socket6->report_destinations6()) return wrap_os_error(error.code);
  }
  const std::optional<ReceiveBufferGrant> buffer = ask_receive_buffer(socket.fd(), receive_buffer);
  // The same limit caps both, so the IPv4 socket's grant speaks for both.
  if (socket6) (void)ask_receive_buffer(socket6->fd(), receive_buffer);
  log(LogLevel::info, kTarget, "Listening on port {}", opts.port);
  if (socket6) {
    log(LogLevel::info, kTarget, "listening on IPv6 too, at [::]:{}", socket6->local_port());
  }
  if (const std::optional<std::string> warning =
          buffer ? receive_buffer_warning(*buffer) : std::nullopt) {
    log(LogLevel::warn, kTarget, "{}", *warning);
  }

  RelayState relay{
      .own = {.port = socket.local_port(),
              .interfaces = interface_addresses().value_or(std::vector<Ipv4>{}),
              .interfaces6 = socket6 ? interface_addresses6().value_or(std::vector<Ipv6>{})
                                     : std::vector<Ipv6>{}},
      .connections = Connections(limits),
      .connections6 = Connections6(limits),
      .budget = Budget(budget, socket.local_port()),
      .counters = {}};
  const auto metrics = [&] {
    const HangupsBlocked on_this_thread_only;
    return start_metrics(environment_value("KESTRUM_METRICS"), socket, relay.counters, log_counts(),
                         socket6 ? &*socket6 : nullptr);
  }();
  Notifier notifier = Notifier::from_environment(Clock::now());
  ServerLoop loop(socket, relay, notifier, interface_addresses, &Clock::now, {},
                  socket6 ? &*socket6 : nullptr,
                  socket6 ? ServerLoop::Address6Reader(interface_addresses6) : nullptr);
  notifier.ready(Clock::now(), relay.counters);

  // A turn's log lines go out together, before its replies.
  hold_log_lines(true);
  for (;;) {
    if (const OsError error = loop.turn()) return wrap_os_error(error.code);
    if (take_hangup()) {
      log(LogLevel::info, kTarget, "received SIGHUP: there is nothing to reload, serving on");
    }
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
