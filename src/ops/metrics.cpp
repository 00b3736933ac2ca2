// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <system_error>
#include <unordered_map>

#include "base/os_error.h"
#include "logging/logger.h"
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

ClientMetric gauge(double value) {
  ClientMetric metric;
  metric.gauge.value = value;
  return metric;
}

double value(const Counter& c) { return static_cast<double>(c.get()); }

using Clock = std::chrono::steady_clock;

// Bounds on what metrics clients may take. At most 512 connections are open at
// once, and 8 from any one address; a connection over either cap is told so
// and closed. A request's head must arrive whole, in at most 4 KiB, within 2
// seconds of its connection, and the reply must be taken within 2 seconds
// more. Every connection ends with its reply.
constexpr std::size_t kConnectionLimit = 512;
constexpr std::size_t kPerAddressLimit = 8;
constexpr Clock::duration kRequestTimeout = std::chrono::seconds(2);
constexpr Clock::duration kReplyTimeout = std::chrono::seconds(2);
constexpr int kListenBacklog = 128;
// When accept fails for want of descriptors or memory, the listener rests
// this long instead of waking the loop at once again.
constexpr Clock::duration kAcceptPause = std::chrono::milliseconds(100);

// The open connections of the metrics listener, on the listener's thread
// alone. Each is reading its request's head, sending its reply, or draining
// what its client still sends until the client closes (closing with unread
// bytes would reset the connection and could take the reply with it).
class Connections {
 public:
  Connections(int listener, int epoll, absl::FunctionRef<std::string()> exposition)
      : listener_(listener), epoll_(epoll), exposition_(exposition) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    for (const auto& [fd, client] : clients_) ::close(fd);
  }

  // Takes every connection waiting on the listener.
  void accept_all(Clock::time_point now, std::string_view date);
  // Reads from or writes to `fd`, which epoll reported with `events`.
  void on_ready(int fd, std::uint32_t events, Clock::time_point now, std::string_view date);
  // Ends the time of every connection whose deadline has come, and lets the
  // listener accept again after a pause.
  void expire(Clock::time_point now, std::string_view date);
  // How long the loop may wait for events, in milliseconds; -1: no limit.
  [[nodiscard]] int wait_ms(Clock::time_point now);

 private:
  enum class Phase { reading, sending, draining };
  struct Client {
    std::uint64_t id;          // unique for the listener's life
    std::uint32_t address;     // the peer's, in network order
    Phase phase = Phase::reading;
    std::string received;      // the head so far (reading)
    std::string reply;         // what is left to send starts at `sent`
    std::size_t sent = 0;
    Clock::time_point deadline;
  };
  // A deadline as it was set. Every deadline is its setting time plus the same
  // two seconds, so `timers_` stays in deadline order by appending; entries of
  // closed connections or of earlier phases are skipped when they come up.
  struct Timer {
    Clock::time_point deadline;
    int fd;
    std::uint64_t id;
  };

  void set_deadline(int fd, Client& client, Clock::time_point deadline);
  void watch(int fd, std::uint32_t events) const;
  void read_request(int fd, Client& client, bool hung_up, Clock::time_point now,
                    std::string_view date);
  void answer(int fd, Client& client, std::string reply, Clock::time_point now);
  void send_reply(int fd, Client& client);
  void drain(int fd);
  void close_client(int fd);

  int listener_;
  int epoll_;
  absl::FunctionRef<std::string()> exposition_;
  std::unordered_map<int, Client> clients_;
  std::deque<Timer> timers_;
  std::uint64_t next_id_ = 0;
  ConnectionCaps caps_{kConnectionLimit, kPerAddressLimit};
  std::optional<Clock::time_point> accept_paused_until_;
};

void Connections::watch(int fd, std::uint32_t events) const {
  epoll_event event{.events = events, .data = {.fd = fd}};
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

void Connections::set_deadline(int fd, Client& client, Clock::time_point deadline) {
  client.deadline = deadline;
  timers_.push_back({.deadline = deadline, .fd = fd, .id = client.id});
}

void Connections::accept_all(Clock::time_point now, std::string_view date) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = now + kAcceptPause;
        watch(listener_, 0);
        return;
      }
      // A connection that was reset while it waited is simply gone.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return;  // EAGAIN: none left
    }
    const std::uint32_t address = peer.sin_addr.s_addr;
    const ConnectionCaps::Admission admission = caps_.take(address);
    if (admission != ConnectionCaps::Admission::taken) {
      // Told why in one send that fits any socket buffer, and closed; what
      // the client already sent is read first, so that the close does not
      // reset the connection before the reply is read.
      std::array<char, 4096> discard;
      (void)::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
      const std::string reply =
          over_cap_reply(admission == ConnectionCaps::Admission::address_full, date);
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = fd}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      caps_.release(address);
      ::close(fd);
      continue;
    }
    Client& client = clients_[fd];
    client = Client{.id = next_id_++, .address = address};
    set_deadline(fd, client, now + kRequestTimeout);
  }
}

void Connections::on_ready(int fd, std::uint32_t events, Clock::time_point now,
                           std::string_view date) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if ((events & EPOLLERR) != 0) {
    close_client(fd);
    return;
  }
  switch (client.phase) {
    case Phase::reading:
      read_request(fd, client, (events & EPOLLHUP) != 0, now, date);
      break;
    case Phase::sending:
      send_reply(fd, client);
      break;
    case Phase::draining:
      drain(fd);
      break;
  }
}

void Connections::read_request(int fd, Client& client, bool hung_up, Clock::time_point now,
                               std::string_view date) {
  bool ended = hung_up;
  std::array<char, 4096> buffer;
  // Only as much as judging the head needs: the rest waits in the socket
  // and is drained after the reply.
  while (client.received.size() <= kMaxRequestHead) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      client.received.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close_client(fd);
    return;
  }
  std::optional<std::string> reply = reply_to_request(client.received, ended, date, exposition_);
  if (reply) answer(fd, client, std::move(*reply), now);
}

void Connections::answer(int fd, Client& client, std::string reply, Clock::time_point now) {
  if (reply.empty()) {
    close_client(fd);
    return;
  }
  client.received = std::string();
  client.reply = std::move(reply);
  client.phase = Phase::sending;
  set_deadline(fd, client, now + kReplyTimeout);
  watch(fd, EPOLLOUT);
  send_reply(fd, client);
}

void Connections::send_reply(int fd, Client& client) {
  while (client.sent < client.reply.size()) {
    const ssize_t n = ::send(fd, client.reply.data() + client.sent,
                             client.reply.size() - client.sent, MSG_NOSIGNAL);
    if (n >= 0) {
      client.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // EPOLLOUT comes back
    close_client(fd);
    return;
  }
  client.reply = std::string();
  client.phase = Phase::draining;
  (void)::shutdown(fd, SHUT_WR);
  watch(fd, EPOLLIN | EPOLLRDHUP);
  drain(fd);
}

void Connections::drain(int fd) {
  std::array<char, 4096> discard;
  for (;;) {
    const ssize_t n = ::recv(fd, discard.data(), discard.size(), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_client(fd);  // the client closed, or the connection failed
    return;
  }
}

void Connections::close_client(int fd) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  caps_.release(it->second.address);
  clients_.erase(it);
  ::close(fd);  // which also takes it out of the epoll set
}

void Connections::expire(Clock::time_point now, std::string_view date) {
  if (accept_paused_until_ && *accept_paused_until_ <= now) {
    accept_paused_until_.reset();
    watch(listener_, EPOLLIN);
  }
  while (!timers_.empty() && timers_.front().deadline <= now) {
    const Timer timer = timers_.front();
    timers_.pop_front();
    const auto it = clients_.find(timer.fd);
    if (it == clients_.end() || it->second.id != timer.id ||
        it->second.deadline != timer.deadline) {
      continue;
    }
    Client& client = it->second;
    if (client.phase == Phase::reading) {
      // Time is up: a head cut short gets its 400, an idle connection none.
      answer(timer.fd, client,
             *reply_to_request(client.received, /*ended=*/true, date, exposition_), now);
    } else {
      close_client(timer.fd);
    }
  }
}

int Connections::wait_ms(Clock::time_point now) {
  std::optional<Clock::time_point> until = accept_paused_until_;
  while (!timers_.empty()) {
    const Timer& timer = timers_.front();
    const auto it = clients_.find(timer.fd);
    if (it != clients_.end() && it->second.id == timer.id &&
        it->second.deadline == timer.deadline) {
      until = until ? std::min(*until, timer.deadline) : timer.deadline;
      break;
    }
    timers_.pop_front();
  }
  if (!until) return -1;
  if (*until <= now) return 0;
  // Rounded up, so that the loop never wakes just before a deadline.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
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
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (const int fd : {listener_, epoll_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::unique_ptr<MetricsServer> MetricsServer::start(const sockaddr_in& address,
                                                    const UdpSocket& socket,
                                                    const RelayCounters& counters,
                                                    const LogCounts& logs, std::string& error) {
  std::unique_ptr<MetricsServer> server(new MetricsServer(socket, counters, logs));
  const auto fail = [&](int code) {
    error = os_error_message(code);
    return nullptr;
  };
  server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server->listener_ < 0) return fail(errno);
  const int on = 1;
  (void)::setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(server->listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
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
  Connections connections(listener_, epoll_, body);
  std::array<epoll_event, 64> events;
  // The clocks are read once a turn: the monotonic one for the deadlines,
  // the real-time one for the Date header.
  const auto date = [] {
    return http_date(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  };
  for (;;) {
    Clock::time_point now = Clock::now();
    connections.expire(now, date());
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               connections.wait_ms(now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    now = Clock::now();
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
