// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "base/os_error.h"
#include "logging/logger.h"

namespace kestrum {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Bounds on what a metrics client may take. Two workers serve requests; up to
// eight more accepted connections wait for one, and the kernel holds eight
// more before it refuses; a request must arrive whole, in at most 4 KiB, within
// two seconds, and the answer must be taken within two seconds per write.
// Keep-alive stays off, so every connection ends with its answer.
constexpr std::array<const char*, 14> kServerOptions = {
    "num_threads",      "2",    "connection_queue",   "8",    "listen_backlog",    "8",
    "max_request_size", "4096", "request_timeout_ms", "2000", "enable_keep_alive", "no",
    "tcp_nodelay",      "1",
};

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{.name = std::move(name), .help = std::move(help), .type = type, .metric = {}};
}

ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  return metric;
}

ClientMetric gauge(double value) {
  ClientMetric metric;
  metric.gauge.value = value;
  return metric;
}

double value(const Counter& c) { return static_cast<double>(c.get()); }

// Answers GET and HEAD of /metrics; `data` is the server.
int serve_metrics(mg_connection* connection, void* data) {
  const std::string_view method = mg_get_request_info(connection)->request_method;
  if (method != "GET" && method != "HEAD") {
    mg_send_http_error(connection, 405, "%s", "Only GET and HEAD are served here.\n");
    return 405;
  }
  const std::string body = static_cast<const MetricsServer*>(data)->exposition();
  mg_send_http_ok(connection, "text/plain; version=0.0.4; charset=utf-8",
                  static_cast<long long>(body.size()));
  if (method == "GET") mg_write(connection, body.data(), body.size());
  return 200;
}

// The errno of binding a TCP socket to `address` as CivetWeb does, or 0.
int bind_error(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int error =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

std::optional<sockaddr_in> parse_metrics_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // inet_pton takes exactly four decimal octets, without leading zeros.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  if (port_text.empty() || port_text.size() > 5 || port_text.front() == '0') return std::nullopt;
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::vector<MetricFamily> collect_metrics(const RelayCounters& counters, const LogCounts& logs,
                                          std::optional<std::uint32_t> receive_queue_drops) {
  std::vector<MetricFamily> families;
  const auto add = [&](std::string name, std::string help, MetricType type,
                       std::vector<ClientMetric> metrics) {
    families.push_back(family("kestrum_" + std::move(name), std::move(help), type));
    families.back().metric = std::move(metrics);
  };
  const auto kind = [](const Counter& c, std::string name) {
    return counter(value(c), {{.name = "kind", .value = std::move(name)}});
  };
  add("datagrams_received_total", "Datagrams received, by the kind their length gives.",
      MetricType::Counter,
      {kind(counters.probes, "probe"), kind(counters.registrations, "registration"),
       kind(counters.introduction_requests, "introduction_request"),
       kind(counters.invalid_lengths, "invalid_length")});
  add("introductions_sent_total",
      "Introduction requests whose target was found, each answered with a pair of introductions.",
      MetricType::Counter, {counter(value(counters.introductions))});
  add("unknown_targets_total", "Introduction requests whose target was not registered.",
      MetricType::Counter, {counter(value(counters.unknown_targets))});
  add("send_failures_total", "Echoes and introductions that the socket refused to send.",
      MetricType::Counter, {counter(value(counters.send_failures))});
  add("notifications_dropped_total",
      "Messages to the service manager (READY, STATUS, WATCHDOG) that its notify socket did not "
      "take, its queue full or nobody there; the next message carries the current status.",
      MetricType::Counter, {counter(value(counters.notifications_dropped))});
  if (receive_queue_drops) {
    add("receive_queue_drops_total",
        "Datagrams the kernel dropped because the relay's receive queue was full.",
        MetricType::Counter, {counter(static_cast<double>(*receive_queue_drops))});
  }
  add("clients", "Clients in the registry.", MetricType::Gauge, {gauge(value(counters.clients))});
  add("addresses", "Public addresses in the registry.", MetricType::Gauge,
      {gauge(value(counters.addresses))});
  add("expiry_passes_total", "Expiry passes over the registry.", MetricType::Counter,
      {counter(value(counters.expiry_passes))});
  add("expiry_pass_longest_seconds", "The longest expiry pass so far.", MetricType::Gauge,
      {gauge(value(counters.longest_expiry_pass_ns) / 1e9)});
  const auto result = [](const Counter& c, std::string name) {
    return counter(value(c), {{.name = "result", .value = std::move(name)}});
  };
  add("log_lines_total", "Log lines written to standard error, and lines whose write failed.",
      MetricType::Counter, {result(logs.written, "written"), result(logs.failed, "failed")});
  return families;
}

MetricsServer::~MetricsServer() {
  if (context_ != nullptr) mg_stop(context_);
}

std::unique_ptr<MetricsServer> MetricsServer::start(const sockaddr_in& address,
                                                    const UdpSocket& socket,
                                                    const RelayCounters& counters,
                                                    const LogCounts& logs, std::string& error) {
  std::array<char, INET_ADDRSTRLEN> host{};
  ::inet_ntop(AF_INET, &address.sin_addr, host.data(), host.size());
  const std::string listening = fmt::format("{}:{}", host.data(), ntohs(address.sin_port));
  std::vector<const char*> options = {"listening_ports", listening.c_str()};
  options.insert(options.end(), kServerOptions.begin(), kServerOptions.end());
  options.push_back(nullptr);

  std::unique_ptr<MetricsServer> server(new MetricsServer(socket, counters, logs));
  const mg_callbacks callbacks{};
  mg_init_data init{
      .callbacks = &callbacks, .user_data = nullptr, .configuration_options = options.data()};
  std::array<char, 256> text{};
  unsigned code = 0;
  mg_error_data failure{.code = &code, .text = text.data(), .text_buffer_size = text.size()};
  server->context_ = mg_start2(&init, &failure);
  if (server->context_ == nullptr) {
    // CivetWeb says only that it could not set up its ports; the usual cause
    // is the bind, so its error is the one to show when a bind fails now too.
    const int bind_errno = bind_error(address);
    error = bind_errno != 0        ? os_error_message(bind_errno)
            : text.front() != '\0' ? std::string(text.data())
                                   : "the server did not start";
    return nullptr;
  }
  // "$" makes the path exact: /metrics/x and /metricsx are not found.
  mg_set_request_handler(server->context_, "/metrics$", serve_metrics, server.get());
  return server;
}

std::string MetricsServer::exposition() const {
  return prometheus::TextSerializer().Serialize(
      collect_metrics(counters_, logs_, socket_.receive_queue_drops()));
}

std::unique_ptr<MetricsServer> start_metrics(std::optional<std::string_view> value,
                                             const UdpSocket& socket, const RelayCounters& counters,
                                             const LogCounts& logs) {
  if (!value) return nullptr;
  const std::optional<sockaddr_in> address = parse_metrics_address(*value);
  if (!address) {
    write_setting_warning(fmt::format(
        "invalid KESTRUM_METRICS value '{}' (expected ADDRESS:PORT, for example 127.0.0.1:9464)",
        *value));
    return nullptr;
  }
  std::string error;
  auto server = MetricsServer::start(*address, socket, counters, logs, error);
  if (!server) {
    write_setting_warning(fmt::format("cannot serve metrics on {}: {}", *value, error));
  }
  return server;
}

}  // namespace kestrum
