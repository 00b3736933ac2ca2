// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay as its operators watch it: systemd's notify protocol against a
// socket of the test's own, and the metrics listener on loopback.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/capabilities.h"
#include "support/capture.h"
#include "support/fd.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/scrape.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes request(std::uint16_t own_port, std::uint8_t target_last_octet, std::uint16_t target_port) {
  Bytes out = u16(own_port);
  out.insert(out.end(), {127, 0, 0, target_last_octet});
  const Bytes port = u16(target_port);
  out.insert(out.end(), port.begin(), port.end());
  return out;
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// ---- The notify protocol ----

// A datagram socket in a fresh directory, where the relay's sd_notify sends.
class NotifySocket {
 public:
  NotifySocket() {
    char dir[] = "/tmp/kestrum-notify-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    socket_.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(socket_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { std::filesystem::remove_all(dir_); }

  const std::string& path() const { return path_; }

  // The next message within `timeout`, or nullopt.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) const {
    if (!readable(socket_.fd, timeout)) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(socket_.fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string dir_, path_;
  Fd socket_;
};

TEST(NotifyEndToEnd, ReadyAfterTheBindStatusAfterTrafficWatchdogWhileIdle) {
  NotifySocket notify;
  // WATCHDOG_PID is left unset, so the watchdog applies to whoever reads it.
  auto [relay, port] = start_relay({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=400000"});

  const std::optional<std::string> ready = notify.next();
  ASSERT_TRUE(ready) << relay.err();
  EXPECT_EQ(*ready, "READY=1\nSTATUS=clients: 0, addresses: 0, datagrams/s: 0, introductions/s: 0");
  EXPECT_NE(relay.err().find(fmt::format("Listening on port {}\n", port)), std::string::npos);
  UdpClient a(2), b(3);
  a.send({0x01}, port);
  EXPECT_EQ(a.receive(), Bytes{0x01});

  b.send(u16(700), port);
  a.send(request(500, 3, 700), port);
  ASSERT_TRUE(b.receive());
  // Rates depend on when the second ends; the registry's figures do not.
  const std::regex traffic(
      "STATUS=clients: 2, addresses: 2, datagrams/s: [0-9]+, introductions/s: [0-9]+");
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    const std::optional<std::string> message = notify.next();
    ASSERT_TRUE(message) << "no status after the traffic";
    std::istringstream lines(*message);
    for (std::string line; std::getline(lines, line);) {
      seen = seen || std::regex_match(line, traffic);
    }
  }
  EXPECT_TRUE(seen);

  // Idle, the loop still turns and keeps the watchdog fed.
  int watchdogs = 0;
  for (int i = 0; i < 20 && watchdogs < 3; ++i) {
    const std::optional<std::string> message = notify.next();
    ASSERT_TRUE(message) << "the watchdog went hungry";
    if (message->starts_with("WATCHDOG=1")) ++watchdogs;
  }
  EXPECT_EQ(watchdogs, 3);
}

// ---- The receive buffer ----

// Without CAP_NET_ADMIN the relay's receive buffer is capped by
// net.core.rmem_max; when that is less than the relay asks for, it says so in
// one warning after the Listening line, naming the sysctl, and serves all the
// same.
TEST(ReceiveBufferEndToEnd, ACappedBufferGivesOneWarningNamingTheSysctl) {
  std::ifstream rmem_max_file("/proc/sys/net/core/rmem_max");
  int rmem_max = 0;
  ASSERT_TRUE(rmem_max_file >> rmem_max);
  const std::uint16_t port = free_udp_port();
  Child relay =
      Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)}, {}, StderrTo::file, [] {
        if (!drop_capability(CAP_NET_ADMIN)) ::_exit(99);
      });
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  const UdpClient a(2);
  a.send({0x01}, port);
  ASSERT_EQ(a.receive(), Bytes{0x01}) << relay.err();
  const std::vector<std::string> lines = log_lines(relay.err());
  if (rmem_max >= 8 << 20) {
    EXPECT_EQ(lines.size(), 1u) << relay.err();
    return;
  }
  ASSERT_EQ(lines.size(), 2u) << relay.err();
  EXPECT_NE(lines[1].find(fmt::format(
                "WARN  kestrum] receive buffer of {} bytes instead of the 8388608 asked for: "
                "net.core.rmem_max caps it",
                rmem_max)),
            std::string::npos)
      << lines[1];
}

// ---- Metrics ----

struct MetricsRelay {
  MetricsRelay() : metrics_port(free_tcp_port()) {
    relay.emplace(start_relay({fmt::format("KESTRUM_METRICS=127.0.0.1:{}", metrics_port)}));
  }
  // Registers a client on 127.0.0.2 and probes; whether the echo came.
  bool register_client() const {
    const UdpClient a(2);
    a.send(u16(500), relay->port);
    a.send({0x01}, relay->port);
    return a.receive().has_value();
  }

  std::uint16_t metrics_port;
  std::optional<Relay> relay;
};

// Datagrams sent one after another from two clients, each waited for, so the
// relay has handled every one before the scrape.
TEST(MetricsEndToEnd, ScrapeAfterAKnownMixGivesExactCounts) {
  MetricsRelay m;
  Child& relay = m.relay->process;
  const std::uint16_t port = m.relay->port;
  UdpClient a(2), b(3);
  for (std::uint8_t i = 0; i < 3; ++i) {
    a.send({i}, port);
    ASSERT_EQ(a.receive(), Bytes{i});
  }
  b.send(u16(700), port);
  b.send(u16(700), port);  // a refresh
  a.send(request(500, 3, 700), port);
  ASSERT_TRUE(a.receive());
  ASSERT_TRUE(b.receive());
  a.send(request(500, 3, 701), port);
  ASSERT_TRUE(relay.wait_for_stderr("requested unknown target")) << relay.err();
  a.send(Bytes(5, 0), port);
  ASSERT_TRUE(relay.wait_for_stderr("ignored packet of invalid length 5")) << relay.err();
  // The relay handles one datagram at a time, so this echo comes after it
  // has counted everything before it, the last log line included.
  a.send({0x09}, port);
  ASSERT_EQ(a.receive(), Bytes{0x09});

  const std::string reply = ask(m.metrics_port, kScrape);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << reply;
  const std::map<std::string, std::string> expected = {
      {R"(kestrum_datagrams_received_total{kind="probe"})", "4"},
      {R"(kestrum_datagrams_received_total{kind="registration"})", "2"},
      {R"(kestrum_datagrams_received_total{kind="introduction_request"})", "2"},
      {R"(kestrum_datagrams_received_total{kind="invalid_length"})", "1"},
      {"kestrum_introductions_sent_total", "1"},
      {"kestrum_unknown_targets_total", "1"},
      {"kestrum_send_failures_total", "0"},
      {"kestrum_notifications_dropped_total", "0"},
      {"kestrum_receive_queue_drops_total", "0"},
      {"kestrum_registrations_refused_total", "0"},
      {"kestrum_budget_drops_total", "0"},
      {"kestrum_clients", "2"},
      {"kestrum_addresses", "2"},
      {"kestrum_expiry_passes_total", "0"},
      {"kestrum_expiry_pass_longest_seconds", "0"},
      // Listening, two new mappings, the introduction and two warnings.
      {R"(kestrum_log_lines_total{result="written"})", "6"},
      {R"(kestrum_log_lines_total{result="failed"})", "0"},
      {R"(kestrum_log_lines_total{result="left_out"})", "0"},
      {R"(kestrum_build_info{version=")" KESTRUM_VERSION R"("})", "1"},
  };
  EXPECT_EQ(samples(body_of(reply)), expected) << reply;
  EXPECT_EQ(log_lines(relay.err()).size(), 6u) << relay.err();
}

// A service manager that never reads its notify socket: with a watchdog
// every 10 ms the socket's queue is full within a fraction of a second, and
// the relay goes on answering every probe, while the messages it could not
// send are counted.
TEST(NotifyEndToEnd, AManagerThatNeverReadsStallsNothing) {
  NotifySocket notify;  // never read
  const std::uint16_t metrics_port = free_tcp_port();
  auto [relay, port] = start_relay({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=20000",
                                    fmt::format("KESTRUM_METRICS=127.0.0.1:{}", metrics_port)});
  const UdpClient a(2);
  // 3 s of probes, one every 20 ms, each waited for.
  int unanswered = 0;
  for (std::uint8_t i = 0; i < 150; ++i) {
    a.send({i}, port);
    if (a.receive(1s) != Bytes{i}) ++unanswered;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(unanswered, 0) << relay.err();
  const std::map<std::string, std::string> figures = samples(body_of(ask(metrics_port, kScrape)));
  const auto dropped = figures.find("kestrum_notifications_dropped_total");
  ASSERT_NE(dropped, figures.end());
  EXPECT_GT(std::stoull(dropped->second), 0u) << relay.err();
}

// The value of header `name` in the head of `reply`, or nullopt.
std::optional<std::string> header_of(const std::string& reply, std::string_view name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const std::string key = fmt::format("\r\n{}: ", name);
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// HEAD is answered with the status and headers a GET gets at the same time,
// the length of its body included, and nothing after the headers.
TEST(MetricsEndToEnd, HeadGivesTheHeadersOfAScrapeWithoutItsBody) {
  MetricsRelay m;
  ASSERT_TRUE(m.register_client());
  const std::string get = ask(m.metrics_port, kScrape);
  const std::string head = ask(m.metrics_port, "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(ask(m.metrics_port, kScrape).size(), get.size()) << "the counts moved between scrapes";

  ASSERT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  ASSERT_FALSE(body_of(get).empty()) << get;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(header_of(head, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << head;
  EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(body_of(get).size())) << head;
  EXPECT_EQ(header_of(head, "Content-Length"), header_of(get, "Content-Length")) << get;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(body_of(head), "") << head;
}

// The Grafana dashboard in dist/ is checked against the same scrape.
TEST(MetricsEndToEnd, ExpositionParsesByPrometheusRulesAndServesTheDashboard) {
  MetricsRelay m;
  ASSERT_TRUE(m.register_client());
  const std::string body = body_of(ask(m.metrics_port, kScrape));
  ASSERT_FALSE(body.empty());

  char path[] = "/tmp/kestrum-exposition-XXXXXX";
  const Fd file(::mkstemp(path));
  ASSERT_GE(file.fd, 0);
  std::ofstream(path) << body;
  const int status =
      std::system(fmt::format("{} {} --dashboard {} < {} > {}.out 2>&1", KESTRUM_PYTHON,
                              KESTRUM_EXPOSITION_CHECK, KESTRUM_DASHBOARD, path, path)
                      .c_str());
  std::ifstream out_file(std::string(path) + ".out");
  const std::string out((std::istreambuf_iterator<char>(out_file)), {});
  std::filesystem::remove(path);
  std::filesystem::remove(std::string(path) + ".out");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n" << body;
}

// Clients that connect and say nothing, send half a request and never read,
// send garbage, a huge request or ask for other things: every probe is still
// answered at once, each client gets its 4xx, and once they are gone a scrape
// is served again.
TEST(MetricsEndToEnd, HostileClientsLeaveProbeAnswersUnaffected) {
  MetricsRelay m;
  const std::uint16_t port = m.relay->port;
  std::vector<Fd> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(connect_to(m.metrics_port));
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_to(m.metrics_port));
    (void)::send(idle.back().fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  }
  UdpClient a(2);
  for (int i = 0; i < 50; ++i) {
    a.send({std::uint8_t(i)}, port);
    ASSERT_EQ(a.receive(), Bytes{std::uint8_t(i)}) << "probe " << i;
  }
  idle.clear();

  struct Case {
    std::string request;
    std::string status;  // how the reply must start
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.0 400 "},
      {std::string("\0\x01\xff\r\n\r\n", 7), "HTTP/1.0 400 "},
      {"GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(100'000, 'a') + "\r\n\r\n",
       "HTTP/1.0 400 "},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 405 "},
  };
  for (const Case& c : cases) {
    const std::string reply = ask(m.metrics_port, c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.request.substr(0, 40) << " -> " << reply;
    a.send({0x7F}, port);
    EXPECT_EQ(a.receive(), Bytes{0x7F});
  }
  EXPECT_TRUE(ask(m.metrics_port, kScrape).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Whether the relay holds at least `count` sockets within two seconds: the
// connections a test opened have been taken, not left in the listen queue.
bool holds_sockets(pid_t pid, std::size_t count);

// 200 connections that say nothing, from 25 addresses (eight each, the most
// one address may open), and eight that send their request a byte at a time:
// a scrape is answered in full all the same, and so is every probe. The
// scrape must be complete before its 5 s receive timeout: that is a bound
// for the test not to hang, not a measure of speed (make bench has that).
TEST(MetricsEndToEnd, AScrapeIsServedWhileManyConnectionsAreIdleOrSlow) {
  MetricsRelay m;
  ASSERT_TRUE(m.register_client());
  std::vector<Fd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connect_from(static_cast<std::uint8_t>(10 + i / 8), m.metrics_port));
    ASSERT_GE(idle.back().fd, 0) << "connection " << i;
  }
  std::vector<Fd> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_from(40, m.metrics_port));
    ASSERT_GE(slow.back().fd, 0);
  }
  // The UDP socket, the listener and every connection.
  ASSERT_TRUE(holds_sockets(m.relay->process.pid(), 2 + idle.size() + slow.size()));
  std::atomic<bool> done = false;
  std::thread drip([&] {
    // One byte of the request on each slow connection every 50 ms, for at
    // most the length of the request.
    for (std::size_t k = 0; k < kScrape.size() && !done; ++k) {
      for (const Fd& s : slow) (void)::send(s.fd, &kScrape[k], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });

  const std::string reply = ask(m.metrics_port, kScrape, 5s);
  UdpClient a(2);
  for (int i = 0; i < 20; ++i) {
    a.send({std::uint8_t(i)}, m.relay->port);
    EXPECT_EQ(a.receive(), Bytes{std::uint8_t(i)}) << "probe " << i;
  }
  done = true;
  drip.join();

  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  const std::string body = body_of(reply);
  EXPECT_EQ(header_of(reply, "Content-Length"), std::to_string(body.size())) << reply;
  const std::map<std::string, std::string> figures = samples(body);
  EXPECT_EQ(figures.at("kestrum_clients"), "1") << body;
  EXPECT_TRUE(figures.contains(R"(kestrum_log_lines_total{result="failed"})")) << body;
}

// One address may hold eight connections: the ninth is told so, without
// having sent a byte, and closed; other addresses are served meanwhile, and
// once the eight are closed the address is served again.
TEST(MetricsEndToEnd, AConnectionOverItsAddressCapIsToldAndClosed) {
  MetricsRelay m;
  std::vector<Fd> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect_from(9, m.metrics_port));
    ASSERT_GE(held.back().fd, 0);
  }
  ASSERT_TRUE(holds_sockets(m.relay->process.pid(), 2 + held.size()));

  const Fd over = connect_from(9, m.metrics_port);
  ASSERT_GE(over.fd, 0);
  const std::string refused = read_all(over.fd);
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(
      refused.ends_with("\r\nConnection: close\r\n\r\nError 503: Service Unavailable\n"
                        "Too many connections from this address\n"))
      << refused;
  EXPECT_TRUE(ask(m.metrics_port, kScrape).starts_with("HTTP/1.1 200 OK\r\n"));

  held.clear();
  // The relay sees the closes in its own time: a few attempts, bounded.
  std::string reply;
  for (int attempt = 0; attempt < 50 && !reply.starts_with("HTTP/1.1 200 "); ++attempt) {
    const Fd again = connect_from(9, m.metrics_port);
    (void)::send(again.fd, kScrape.data(), kScrape.size(), MSG_NOSIGNAL);
    reply = read_all(again.fd);
    if (!reply.starts_with("HTTP/1.1 200 ")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// A connection's head must come whole within two seconds: an idle one is
// closed without a word, one cut short gets its 400. Waited for up to 5 s, a
// bound for the test not to hang.
TEST(MetricsEndToEnd, ConnectionsThatNeverFinishTheirRequestAreClosed) {
  MetricsRelay m;
  const Fd idle = connect_to(m.metrics_port);
  const Fd partial = connect_to(m.metrics_port);
  ASSERT_GE(idle.fd, 0);
  ASSERT_GE(partial.fd, 0);
  (void)::send(partial.fd, kScrape.data(), 23, MSG_NOSIGNAL);

  char byte = 0;
  ASSERT_TRUE(readable(idle.fd, 5s));
  EXPECT_EQ(::recv(idle.fd, &byte, 1, 0), 0);
  const std::string cut_short = read_all(partial.fd);
  EXPECT_TRUE(cut_short.starts_with("HTTP/1.0 400 Bad Request\r\n")) << cut_short;
  EXPECT_TRUE(cut_short.ends_with("\r\n\r\nError 400: Bad Request\nMalformed message"))
      << cut_short;
}

// The relay's threads and sockets, from /proc.
struct Resources {
  std::size_t threads = 0;
  std::size_t sockets = 0;
};

Resources resources(pid_t pid) {
  Resources r;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    (void)task;
    ++r.threads;
  }
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error).string().starts_with("socket:")) {
      ++r.sockets;
    }
  }
  return r;
}

bool holds_sockets(pid_t pid, std::size_t count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (resources(pid).sockets >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Without KESTRUM_METRICS, and after either warning, the relay is what it
// always was: one thread and its one UDP socket.
TEST(MetricsEndToEnd, UnsetBadOrTakenGivesAWorkingRelayWithoutMetrics) {
  const Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::uint16_t held_port = listen_on_loopback(held.fd, 1);
  ASSERT_NE(held_port, 0);
  const std::string taken = fmt::format("127.0.0.1:{}", held_port);

  struct Case {
    std::vector<std::string> env;
    std::string warning;  // the line after the Listening line, if any
  };
  const Case cases[] = {
      {{}, ""},
      {{"KESTRUM_METRICS=localhost:9464"},
       "warning: invalid KESTRUM_METRICS value 'localhost:9464' (expected ADDRESS:PORT, for "
       "example 127.0.0.1:9464), ignoring it\n"},
      {{"KESTRUM_METRICS="},
       "warning: invalid KESTRUM_METRICS value '' (expected ADDRESS:PORT, for example "
       "127.0.0.1:9464), ignoring it\n"},
      {{"KESTRUM_METRICS=" + taken},
       "warning: cannot serve metrics on " + taken +
           ": Address already in use (os error 98), ignoring it\n"},
  };
  for (const Case& c : cases) {
    auto [relay, port] = start_relay(c.env);
    UdpClient a(2);
    a.send({0x01}, port);
    ASSERT_EQ(a.receive(), Bytes{0x01}) << relay.err();
    const std::string listening = fmt::format("Listening on port {}\n", port);
    const std::string err = relay.err();
    ASSERT_NE(err.find(listening), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.find(listening) + listening.size()), c.warning);
    const Resources r = resources(relay.pid());
    EXPECT_EQ(r.threads, 1u) << err;
    EXPECT_EQ(r.sockets, 1u) << err;
  }
}

}  // namespace
}  // namespace kestrum::testing
