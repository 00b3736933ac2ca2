// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/os_error.h"
#include "logging/logger.h"
#include "ops/metrics_connections.h"
#include "ops/metrics_http.h"

namespace kestrum {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{.name = std::move(name), .help = std::move(help), .type = type, .metric = {}};
}

ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  return metric;
}

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  return metric;
}

// `labels` with the IPv6 socket's label after them.
std::vector<ClientMetric::Label> ipv6_labels(std::vector<ClientMetric::Label> labels = {}) {
  labels.push_back({.name = "family", .value = "ipv6"});
  return labels;
}

double value(const Counter& c) { return static_cast<double>(c.get()); }

// Connections the kernel holds for the listener before it refuses more.
constexpr int kListenBacklog = 128;

// A port from 1 to 65535 in decimal, without leading zeros or a sign.
std::optional<std::uint16_t> parse_metrics_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<sockaddr_in> parse_metrics_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // inet_pton takes exactly four decimal octets, without leading zeros.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  const std::optional<std::uint16_t> port = parse_metrics_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  address.sin_port = htons(*port);
  return address;
}

std::optional<MetricsAddress> parse_metrics_listen_address(std::string_view text) {
  MetricsAddress result{};
  if (!text.starts_with('[')) {
    const std::optional<sockaddr_in> address = parse_metrics_address(text);
    if (!address) return std::nullopt;
    std::memcpy(&result.address, &*address, sizeof *address);
    result.size = sizeof *address;
    return result;
  }
  const std::size_t close = text.find("]:");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(1, close - 1));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // inet_pton takes an address alone: no zone, no brackets, no blanks.
  if (::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1) return std::nullopt;
  const std::optional<std::uint16_t> port = parse_metrics_port(text.substr(close + 2));
  if (!port) return std::nullopt;
  address.sin6_port = htons(*port);
  std::memcpy(&result.address, &address, sizeof address);
  result.size = sizeof address;
  return result;
}

std::vector<MetricFamily> collect_metrics(const RelayCounters& counters, const LogCounts& logs,
                                          std::optional<std::uint32_t> receive_queue_drops,
                                          std::optional<Ipv6Figures> ipv6) {
  std::vector<MetricFamily> families;
  const auto add = [&](std::string name, std::string help, MetricType type,
                       std::vector<ClientMetric> metrics) {
    families.push_back(family("kestrum_" + std::move(name), std::move(help), type));
    families.back().metric = std::move(metrics);
  };
  // The IPv6 socket's series of the family added last, when it has one.
  const auto add_ipv6 = [&](std::vector<ClientMetric> metrics) {
    if (!ipv6) return;
    for (ClientMetric& metric : metrics) families.back().metric.push_back(std::move(metric));
  };
  const auto ipv6_counter = [](const Counter& c) { return counter(value(c), ipv6_labels()); };
  const auto kind = [](const Counter& c, std::string name) {
    return counter(value(c), {{.name = "kind", .value = std::move(name)}});
  };
  const auto ipv6_kind = [](const Counter& c, std::string name) {
    return counter(value(c), ipv6_labels({{.name = "kind", .value = std::move(name)}}));
  };
  const RelayCounters::Ipv6Counters& six = counters.ipv6;
  add("datagrams_received_total", "Datagrams received, by the kind their length gives.",
      MetricType::Counter,
      {kind(counters.probes, "probe"), kind(counters.registrations, "registration"),
       kind(counters.introduction_requests, "introduction_request"),
       kind(counters.invalid_lengths, "invalid_length")});
  add_ipv6({ipv6_kind(six.probes, "probe"), ipv6_kind(six.registrations, "registration"),
            ipv6_kind(six.introduction_requests, "introduction_request"),
            ipv6_kind(six.invalid_lengths, "invalid_length")});
  add("introductions_sent_total",
      "Introduction requests whose target was found, each answered with a pair of introductions.",
      MetricType::Counter, {counter(value(counters.introductions))});
  add_ipv6({ipv6_counter(six.introductions)});
  add("unknown_targets_total", "Introduction requests whose target was not registered.",
      MetricType::Counter, {counter(value(counters.unknown_targets))});
  add_ipv6({ipv6_counter(six.unknown_targets)});
  add("send_failures_total", "Echoes and introductions that the socket refused to send.",
      MetricType::Counter, {counter(value(counters.send_failures))});
  add_ipv6({ipv6_counter(six.send_failures)});
  add("notifications_dropped_total",
      "Messages to the service manager (READY, STATUS, WATCHDOG) that its notify socket did not "
      "take, its queue full or nobody there; the next message carries the current status.",
      MetricType::Counter, {counter(value(counters.notifications_dropped))});
  const bool drops6 = ipv6 && ipv6->receive_queue_drops;
  if (receive_queue_drops || drops6) {
    add("receive_queue_drops_total",
        "Datagrams the kernel dropped because the relay's receive queue was full.",
        MetricType::Counter, {});
    if (receive_queue_drops) {
      families.back().metric.push_back(counter(static_cast<double>(*receive_queue_drops)));
    }
    if (drops6) {
      families.back().metric.push_back(
          counter(static_cast<double>(*ipv6->receive_queue_drops), ipv6_labels()));
    }
  }
  add("budget_drops_total",
      "Datagrams dropped over the per-endpoint budget: received ones not served, and echoes and "
      "introductions not sent.",
      MetricType::Counter, {counter(value(counters.budget_drops))});
  add_ipv6({ipv6_counter(six.budget_drops)});
  add("registrations_refused_total",
      "New clients not registered because the registry or their address held its most clients.",
      MetricType::Counter, {counter(value(counters.registrations_refused))});
  add_ipv6({ipv6_counter(six.registrations_refused)});
  add("clients", "Clients in the registry.", MetricType::Gauge, {gauge(value(counters.clients))});
  add_ipv6({gauge(value(six.clients), ipv6_labels())});
  add("addresses", "Public addresses in the registry.", MetricType::Gauge,
      {gauge(value(counters.addresses))});
  add_ipv6({gauge(value(six.addresses), ipv6_labels())});
  add("expiry_passes_total", "Expiry passes over the registry.", MetricType::Counter,
      {counter(value(counters.expiry_passes))});
  add("expiry_pass_longest_seconds", "The longest expiry pass so far.", MetricType::Gauge,
      {gauge(value(counters.longest_expiry_pass_ns) / 1e9)});
  const auto result = [](const Counter& c, std::string name) {
    return counter(value(c), {{.name = "result", .value = std::move(name)}});
  };
  add("log_lines_total",
      "Log lines written to standard error, lines whose write failed, and lines that datagrams "
      "caused left out over KESTRUM_LOG_RATE.",
      MetricType::Counter,
      {result(logs.written, "written"), result(logs.failed, "failed"),
       result(logs.left_out, "left_out")});
  ClientMetric build = gauge(1);
  build.label = {{.name = "version", .value = KESTRUM_VERSION}};
  add("build_info", "Always 1; the label gives the relay's version.", MetricType::Gauge,
      {std::move(build)});
  return families;
}

MetricsServer::~MetricsServer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Adding 1 to the eventfd's counter cannot fail: it is written only here.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (const int fd : {listener_, epoll_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsAddress& address,
                                                    const UdpSocket& socket,
                                                    const RelayCounters& counters,
                                                    const LogCounts& logs, std::string& error,
                                                    const UdpSocket* socket6) {
  std::unique_ptr<MetricsServer> server(new MetricsServer(socket, socket6, counters, logs));
  const auto fail = [&](int code) {
    error = os_error_message(code);
    return nullptr;
  };
  server->listener_ =
      ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server->listener_ < 0) return fail(errno);
  const int on = 1;
  (void)::setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // [::] serves IPv6 alone, as the relay's own IPv6 socket does.
  if (address.address.ss_family == AF_INET6) {
    (void)::setsockopt(server->listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(server->listener_, reinterpret_cast<const sockaddr*>(&address.address),
             address.size) != 0 ||
      ::listen(server->listener_, kListenBacklog) != 0) {
    return fail(errno);
  }
  server->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (server->epoll_ < 0) return fail(errno);
  server->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server->wake_ < 0) return fail(errno);
  for (const int fd : {server->listener_, server->wake_}) {
    epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
    if (::epoll_ctl(server->epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return fail(errno);
  }
  // The thread starts with every signal blocked, so that signals keep going
  // to the relay's own thread.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    server->thread_ = std::thread(&MetricsServer::serve, server.get());
  } catch (const std::system_error& failure) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return fail(failure.code().value());
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return server;
}

void MetricsServer::serve() {
  const auto body = [this] { return exposition(); };
  MetricsConnections connections(listener_, epoll_, body);
  std::array<epoll_event, 64> events;
  // The clocks are read once a turn: the monotonic one for the deadlines,
  // the real-time one for the Date header.
  const auto date = [] {
    return http_date(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  };
  for (;;) {
    MetricsClock::time_point now = MetricsClock::now();
    connections.expire(now, date());
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               connections.wait_ms(now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    now = MetricsClock::now();
    const std::string today = date();
    bool listener_ready = false;
    // Connections first, then new ones: a connection that closed in the
    // same moment as another arrived has left room under the caps.
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_) return;
      if (fd == listener_) {
        listener_ready = true;
        continue;
      }
      connections.on_ready(fd, events[static_cast<std::size_t>(i)].events, now, today);
    }
    if (listener_ready) connections.accept_all(now, today);
  }
}

std::string MetricsServer::exposition() const {
  std::optional<Ipv6Figures> ipv6;
  if (socket6_ != nullptr)
    ipv6 = Ipv6Figures{.receive_queue_drops = socket6_->receive_queue_drops()};
  return prometheus::TextSerializer().Serialize(
      collect_metrics(counters_, logs_, socket_.receive_queue_drops(), ipv6));
}

std::unique_ptr<MetricsServer> start_metrics(std::optional<std::string_view> value,
                                             const UdpSocket& socket, const RelayCounters& counters,
                                             const LogCounts& logs, const UdpSocket* socket6) {
  if (!value) return nullptr;
  const std::optional<MetricsAddress> address = parse_metrics_listen_address(*value);
  if (!address) {
    write_setting_warning(fmt::format(
        "invalid KESTRUM_METRICS value '{}' (expected ADDRESS:PORT, for example 127.0.0.1:9464)",
        *value));
    return nullptr;
  }
  std::string error;
  auto server = MetricsServer::start(*address, socket, counters, logs, error, socket6);
  if (!server) {
    write_setting_warning(fmt::format("cannot serve metrics on {}: {}", *value, error));
  }
  return server;
}

}  // namespace kestrum
