// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The benchmark driver behind `make bench`: runs the relay and the two
// reference loops (one datagram at a time, and batched) under the same loads,
// in turn and several times, then the relay with its default budget against
// none and with metrics against without, then the registry and log
// benchmarks, prints one markdown table of medians on standard output and
// writes the same results as JSON to KESTRUM_BENCH_RESULTS
// (build/bench/results.json). Progress goes to standard error.
//
// Usage: kestrum_bench [--rounds N] [--seconds S] [--only REGEX]
//
// --only runs none of the servers, only the in-process benchmarks whose
// names, after "registry/" or "log/", contain a match of REGEX, and prints
// the registry rows, "?" for what did not run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/load.h"
#include "bench/peer_bench.h"
#include "logging/logger.h"
#include "relay/budget.h"
#include "relay/connections.h"
#include "relay/udp_socket.h"
#include "support/loopback.h"

namespace kestrum::bench {
namespace {

using namespace std::chrono_literals;
using testing::free_tcp_port;
using testing::wait_until_serving;

// A load the servers are measured under.
struct Load {
  std::string_view name;
  Workload workload;
  std::size_t clients = 500;
  std::size_t batch = 8;
  std::size_t window = 192;
};

// Under heavy load, and then one probe in flight at a time, where batching
// has nothing to batch and must not add latency.
constexpr std::array<Load, 4> kLoads = {{
    {.name = "probe", .workload = Workload::probe},
    {.name = "registration", .workload = Workload::registration},
    {.name = "introduction", .workload = Workload::introduction},
    {.name = "probe, one in flight",
     .workload = Workload::probe,
     .clients = 3,
     .batch = 1,
     .window = 1},
}};
constexpr std::size_t kLightLoad = 3;

// The load rows run the relay without its per-endpoint budget: each of their
// 500 clients sends thousands of datagrams a second, far over it. The budget's
// own rows spread the load over kBudgetClients endpoints, each well within
// the default, and run the relay with it and without.
constexpr const char* kLoadBudget = "off";
constexpr std::size_t kBudgetClients = 5000;
constexpr std::array kBudgetWorkloads = {Workload::probe, Workload::introduction};

struct Options {
  int rounds = 5;
  double seconds = 1.0;             // measured per workload and server in each round
  std::optional<std::string> only;  // in-process benchmarks to run, alone
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (i + 1 == argc) return std::nullopt;
    if (arg == "--rounds") {
      options.rounds = std::atoi(argv[i + 1]);
    } else if (arg == "--seconds") {
      options.seconds = std::atof(argv[i + 1]);
    } else if (arg == "--only") {
      options.only = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (options.rounds < 1 || options.rounds > 50 || options.seconds <= 0 || options.seconds > 30) {
    return std::nullopt;
  }
  return options;
}

// A server process with its standard streams on /dev/null, or its standard
// error on a pipe that a thread of the bench drains, as a log reader would;
// killed by its pid and reaped on destruction.
class Server {
 public:
  // `budget` is the KESTRUM_BUDGET it runs with (null leaves it unset); `env`
  // ("NAME=value") is added to the environment the server starts with. The
  // environment is put together before the fork, so that the child only execs.
  Server(std::vector<std::string> argv, bool drain_stderr, const char* budget = kLoadBudget,
         std::vector<std::string> env = {}) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (budget != nullptr) env.push_back(std::string("KESTRUM_BUDGET=") + budget);
    // The load causes thousands of log lines a second (one per introduction):
    // with the limit on them off, every row measures the relay writing each.
    if (std::ranges::none_of(
            env, [](const std::string& e) { return e.starts_with("KESTRUM_LOG_RATE="); })) {
      env.emplace_back("KESTRUM_LOG_RATE=off");
    }
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const bool replaced = entry.starts_with("KESTRUM_BUDGET=") ||
                            std::ranges::any_of(env, [&](const std::string& added) {
                              return entry.starts_with(added.substr(0, added.find('=') + 1));
                            });
      if (!replaced) envp.push_back(*e);
    }
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    if (drain_stderr && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (drain_stderr) ::dup2(pipe_ends[1], 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (!drain_stderr) return;
    ::close(pipe_ends[1]);
    drain_ = std::thread([fd = pipe_ends[0]] {
      char chunk[65536];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
      ::close(fd);
    });
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();  // the pipe ends with the process
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Whether it answers probes on `port` and is still running, so that the
  // answers are its own.
  [[nodiscard]] bool serving(std::uint16_t port) const {
    return pid_ > 0 && wait_until_serving(port, 5s) && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread drain_;
};

enum Side : std::size_t { kRelay, kReference, kBatched };
constexpr std::size_t kSides = 3;
constexpr std::array<Side, kSides> kAllSides = {kRelay, kReference, kBatched};
constexpr std::array<std::string_view, kSides> kSideNames = {"relay", "reference",
                                                             "batched reference"};

// Distinct UDP ports that were free a moment ago.
std::array<std::uint16_t, kSides> free_ports() {
  std::array<UdpSocket, kSides> probes;
  std::array<std::uint16_t, kSides> ports{};
  for (std::size_t i = 0; i < kSides; ++i) {
    if (!probes[i].bind(0)) ports[i] = probes[i].local_port();
  }
  return ports;
}

std::vector<std::string> command(Side side, std::uint16_t port) {
  if (side == kRelay) return {KESTRUM_BINARY, "-p", std::to_string(port)};
  if (side == kBatched) return {KESTRUM_REFERENCE_BINARY, std::to_string(port), "--batched"};
  return {KESTRUM_REFERENCE_BINARY, std::to_string(port)};
}

// Results by side and load, one per round.
using Samples = std::array<std::array<std::vector<LoadResult>, kLoads.size()>, kSides>;

// Runs every round; false when a server could not be started or a load not run.
bool run_rounds(const Options& options, Samples& samples) {
  for (int round = 0; round < options.rounds; ++round) {
    // All servers run for the round, each idle while another is loaded, so
    // that the samples of a load are taken back to back. The relay starts
    // afresh every round, with an empty registry, its log lines (one per
    // introduction) on a pipe that the bench drains.
    const std::array<std::uint16_t, kSides> ports = free_ports();
    const std::array<Server, kSides> servers = {
        Server(command(kRelay, ports[kRelay]), true),
        Server(command(kReference, ports[kReference]), false),
        Server(command(kBatched, ports[kBatched]), false)};
    for (const Side side : kAllSides) {
      if (!servers[side].serving(ports[side])) {
        std::cerr << kSideNames[side] << " did not start serving on port " << ports[side] << "\n";
        return false;
      }
    }
    // Which side goes first rotates, so that a drift in the machine's load
    // favours none.
    std::array<Side, kSides> order = kAllSides;
    std::ranges::rotate(order, order.begin() + round % static_cast<int>(kSides));
    for (std::size_t l = 0; l < kLoads.size(); ++l) {
      const Load& load = kLoads[l];
      for (const Side side : order) {
        LoadConfig config{.server_port = ports[side],
                          .workload = load.workload,
                          .clients = load.clients,
                          .batch = load.batch,
                          .window = load.window};
        config.duration = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
        config.server_pid = servers[side].pid();
        LoadResult result = run_load(config);
        if (!result.error.empty()) {
          std::cerr << kSideNames[side] << " " << load.name << ": " << result.error << "\n";
          return false;
        }
        std::cerr << fmt::format(
            "round {}/{} {:17} {:20} {:8.0f} req/s  p50 {:7.1f} us  p99 {:7.1f} us  "
            "server CPU {:4.2f}  wrong {} lost {}\n",
            round + 1, options.rounds, kSideNames[side], load.name, result.requests_per_second,
            static_cast<double>(result.p50.count()) / 1e3,
            static_cast<double>(result.p99.count()) / 1e3, result.server_cpu, result.wrong,
            result.lost);
        samples[side][l].push_back(std::move(result));
      }
    }
  }
  return true;
}

// Throughput of the relay with the default budget and with none, by workload,
// one sample per round; the two runs of a round are back to back, in turns.
struct BudgetSamples {
  std::array<std::vector<LoadResult>, kBudgetWorkloads.size()> with, without;
};

bool run_budget_rounds(const Options& options, BudgetSamples& samples) {
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t w = 0; w < kBudgetWorkloads.size(); ++w) {
      for (const bool on : round % 2 == 0 ? std::array{true, false} : std::array{false, true}) {
        const std::uint16_t port = free_ports()[0];
        const Server server(command(kRelay, port), true, on ? nullptr : "off");
        if (!server.serving(port)) {
          std::cerr << "relay did not start serving on port " << port << "\n";
          return false;
        }
        LoadConfig config{
            .server_port = port, .workload = kBudgetWorkloads[w], .clients = kBudgetClients};
        config.duration = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
        LoadResult result = run_load(config);
        if (!result.error.empty()) {
          std::cerr << "budget " << name(kBudgetWorkloads[w]) << ": " << result.error << "\n";
          return false;
        }
        std::cerr << fmt::format("round {}/{} relay, budget {:3} {:12} {:8.0f} req/s  lost {}\n",
                                 round + 1, options.rounds, on ? "on" : "off",
                                 name(kBudgetWorkloads[w]), result.requests_per_second,
                                 result.lost);
        (on ? samples.with : samples.without)[w].push_back(std::move(result));
      }
    }
  }
  return true;
}

// A victim V (127.0.0.7) probing 50 times a second, a requester (127.0.0.9)
// asking for V every 250 ms, and an attacker (127.0.0.8, 7 source ports)
// asking for V at kFloodRates, against the relay with its default budget.
constexpr std::array<int, 2> kFloodRates = {400, 4000};

struct FloodResult {
  int probes = 0, echoes = 0;
  int requests = 0, answered = 0, delivered = 0;  // the requester's; delivered to V
  int unwanted = 0;                               // introductions to V that the attacker caused
  double seconds = 0;
};

// Every datagram waiting on `socket`, each handed to `on`.
template <typename On>
void drain(const UdpSocket& socket, On on) {
  std::array<std::uint8_t, 64> buffer;
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return;
    on(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
}

std::optional<FloodResult> run_flood(const Options& options, int rate) {
  const std::uint16_t port = free_ports()[0];
  const Server server(command(kRelay, port), true, nullptr);
  if (!server.serving(port)) return std::nullopt;
  const sockaddr_in relay = {.sin_family = AF_INET,
                             .sin_port = htons(port),
                             .sin_addr = {htonl(INADDR_LOOPBACK)},
                             .sin_zero = {}};
  UdpSocket victim, requester;
  std::array<UdpSocket, 7> attacker;
  if (victim.bind(0, 0x7F000007) || requester.bind(0, 0x7F000009)) {
    return std::nullopt;
  }
  for (UdpSocket& a : attacker) {
    if (a.bind(0, 0x7F000008)) return std::nullopt;
  }
  const auto u16 = [](std::uint16_t v) { return std::array{std::byte(v >> 8), std::byte(v)}; };
  const auto send = [&](const UdpSocket& from, std::span<const std::byte> data) {
    (void)from.send_to(data, relay);
  };
  send(victim, u16(500));
  std::this_thread::sleep_for(50ms);
  std::array<std::byte, 8> request{};
  request[0] = std::byte(9000 >> 8);
  request[1] = std::byte(9000 & 0xFF);
  request[2] = std::byte(127);
  request[5] = std::byte(7);
  request[7] = std::byte(500 & 0xFF);
  request[6] = std::byte(500 >> 8);

  FloodResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto duration = std::chrono::milliseconds(static_cast<long>(options.seconds * 2000));
  int attacks = 0;
  for (int ms = 0;; ++ms) {
    const auto at = start + std::chrono::milliseconds(ms);
    if (at - start >= duration) break;
    std::this_thread::sleep_until(at);
    for (; attacks < (ms + 1) * rate / 1000; ++attacks) {
      send(attacker[static_cast<std::size_t>(attacks) % attacker.size()], request);
    }
    if (ms % 20 == 0) {
      const std::array probe{std::byte(result.probes & 0xFF)};
      ++result.probes;
      send(victim, probe);
    }
    if (ms % 250 == 0) {
      ++result.requests;
      send(requester, request);
    }
    if (ms % 1000 == 500) send(victim, u16(500));
    drain(victim, [&](std::span<const std::uint8_t> d) {
      if (d.size() == 1) ++result.echoes;
      // An introduction describes its requester by its declared port.
      if (d.size() == 8) ++(d[4] == 127 && d[7] == 9 ? result.delivered : result.unwanted);
    });
    drain(requester, [&](std::span<const std::uint8_t> d) { result.answered += d.size() == 8; });
    for (const UdpSocket& a : attacker) drain(a, [](std::span<const std::uint8_t>) {});
  }
  std::this_thread::sleep_for(100ms);
  drain(victim, [&](std::span<const std::uint8_t> d) {
    if (d.size() == 1) ++result.echoes;
    if (d.size() == 8) ++(d[4] == 127 && d[7] == 9 ? result.delivered : result.unwanted);
  });
  drain(requester, [&](std::span<const std::uint8_t> d) { result.answered += d.size() == 8; });
  result.seconds = std::chrono::duration<double>(duration).count();
  return result;
}

// One GET /metrics on a fresh connection to 127.0.0.1:`port`: whether the
// answer came whole with status 200.
bool scrape(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = {.sin_family = AF_INET,
                               .sin_port = htons(port),
                               .sin_addr = {htonl(INADDR_LOOPBACK)},
                               .sin_zero = {}};
  constexpr std::string_view request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200 OK\r\n") &&
         reply.find("kestrum_log_lines_total{result=\"failed\"}") != std::string::npos;
}

// Fetches /metrics from 127.0.0.1:`port` every `interval` until stopped,
// counting the answers that came whole with status 200.
class Scraper {
 public:
  Scraper(std::uint16_t port, std::chrono::milliseconds interval)
      : thread_([this, port, interval](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (scrape(port)) ++scrapes_;
            std::this_thread::sleep_for(interval);
          }
        }) {}
  [[nodiscard]] std::uint64_t stop() {
    thread_.request_stop();
    thread_.join();
    return scrapes_;
  }

 private:
  std::uint64_t scrapes_ = 0;
  std::jthread thread_;
};

// Scrapes while kIdleConnections connections to the metrics listener are
// open and silent, eight from each of 127.0.0.10 onwards (the most one
// address may hold), each timed: the milliseconds of those that came whole.
// Every scrape of a round is done well within the two seconds the listener
// gives an idle connection before it closes it.
constexpr int kIdleConnections = 200;
constexpr int kIdleScrapesPerRound = 20;

std::vector<double> scrapes_among_idle(std::uint16_t port) {
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = {.sin_family = AF_INET,
                              .sin_port = 0,
                              .sin_addr = {htonl(0x7F000000u | static_cast<std::uint32_t>(10 + i / 8))},
                              .sin_zero = {}};
    const sockaddr_in to = {.sin_family = AF_INET,
                            .sin_port = htons(port),
                            .sin_addr = {htonl(INADDR_LOOPBACK)},
                            .sin_zero = {}};
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    idle.push_back(fd);
  }
  std::vector<double> milliseconds;
  for (int i = 0; i < kIdleScrapesPerRound; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (scrape(port)) {
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  for (const int fd : idle) ::close(fd);
  return milliseconds;
}

// The relay with metrics on (a scraper fetching them every 100 ms while the
// load runs, far more often than Prometheus would) against the relay with
// metrics off, under the probe load, whose rate shows a cost per datagram
// best. Two relays run for a round and take turns, three pairs a round with
// the order alternating, since a ratio this close to 1 needs more pairs than
// the other rows to stand above the noise of a shared machine. [0] is on,
// [1] off, pair by pair.
constexpr int kMetricsPairsPerRound = 3;

struct MetricsSamples {
  std::array<std::vector<LoadResult>, 2> runs;
  std::uint64_t scrapes = 0;
  std::vector<double> idle_scrape_ms;  // scrapes among idle connections that came whole
  std::size_t idle_scrapes_tried = 0;
};

bool run_metrics_rounds(const Options& options, MetricsSamples& samples) {
  for (int round = 0; round < options.rounds; ++round) {
    const std::array<std::uint16_t, kSides> ports = free_ports();
    const std::uint16_t metrics_port = free_tcp_port();
    const std::array<Server, 2> servers = {
        Server(command(kRelay, ports[0]), true, kLoadBudget,
               {fmt::format("KESTRUM_METRICS=127.0.0.1:{}", metrics_port)}),
        Server(command(kRelay, ports[1]), true)};
    for (const std::size_t side : {0, 1}) {
      if (!servers[side].serving(ports[side])) {
        std::cerr << "relay did not start serving on port " << ports[side] << "\n";
        return false;
      }
    }
    for (int pair = 0; pair < kMetricsPairsPerRound; ++pair) {
      const bool on_first = (round * kMetricsPairsPerRound + pair) % 2 == 0;
      for (const std::size_t side : on_first ? std::array{0, 1} : std::array{1, 0}) {
        LoadConfig config{.server_port = ports[side], .workload = Workload::probe};
        config.duration = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
        config.server_pid = servers[side].pid();
        std::optional<Scraper> scraper;
        if (side == 0) scraper.emplace(metrics_port, 100ms);
        LoadResult result = run_load(config);
        if (scraper) samples.scrapes += scraper->stop();
        if (!result.error.empty()) {
          std::cerr << "metrics " << (side == 0 ? "on" : "off") << ": " << result.error << "\n";
          return false;
        }
        std::cerr << fmt::format(
            "round {}/{} metrics {:3} probe {:8.0f} req/s  server CPU {:4.2f}\n", round + 1,
            options.rounds, side == 0 ? "on" : "off", result.requests_per_second,
            result.server_cpu);
        samples.runs[side].push_back(std::move(result));
      }
    }
    const std::vector<double> among_idle = scrapes_among_idle(metrics_port);
    std::cerr << fmt::format("round {}/{} metrics: {}/{} scrapes among {} idle connections\n",
                             round + 1, options.rounds, among_idle.size(), kIdleScrapesPerRound,
                             kIdleConnections);
    samples.idle_scrapes_tried += kIdleScrapesPerRound;
    samples.idle_scrape_ms.insert(samples.idle_scrape_ms.end(), among_idle.begin(),
                                  among_idle.end());
  }
  return true;
}

// The relay with its IPv6 listener on (KESTRUM_IPV6=on) under the probe,
// registration and introduction loads over IPv6 and over IPv4, and the relay
// with it off under the same loads over IPv4, all three back to back in
// each round, which goes first rotating. Over IPv6 the 500 clients share
// [::1] (the one IPv6 loopback address), each on a port of its own.
constexpr std::array kIpv6Workloads = {Workload::probe, Workload::registration,
                                       Workload::introduction};
enum Ipv6Run : std::size_t { kOverIpv6, kOverIpv4ListenerOn, kOverIpv4ListenerOff };
constexpr std::size_t kIpv6Runs = 3;
// The least share of the relay's IPv4 throughput that it keeps with the IPv6
// listener on, and that its IPv6 socket serves of the IPv4 one's.
constexpr double kIpv6ListenerTarget = 0.9;

// Results by workload and run, one per round.
using Ipv6Samples = std::array<std::array<std::vector<LoadResult>, kIpv6Runs>, kIpv6Workloads.size()>;

bool run_ipv6_rounds(const Options& options, Ipv6Samples& samples) {
  for (int round = 0; round < options.rounds; ++round) {
    const std::array<std::uint16_t, kSides> ports = free_ports();
    const std::array<Server, 2> servers = {
        Server(command(kRelay, ports[0]), true, kLoadBudget, {"KESTRUM_IPV6=on"}),
        Server(command(kRelay, ports[1]), true)};
    for (const std::size_t side : {0, 1}) {
      if (!servers[side].serving(ports[side])) {
        std::cerr << "relay did not start serving on port " << ports[side] << "\n";
        return false;
      }
    }
    std::array<Ipv6Run, kIpv6Runs> order = {kOverIpv6, kOverIpv4ListenerOn, kOverIpv4ListenerOff};
    std::ranges::rotate(order, order.begin() + round % static_cast<int>(kIpv6Runs));
    for (std::size_t w = 0; w < kIpv6Workloads.size(); ++w) {
      for (const Ipv6Run run : order) {
        const std::size_t side = run == kOverIpv4ListenerOff ? 1 : 0;
        LoadConfig config{.server_port = ports[side], .workload = kIpv6Workloads[w]};
        config.ipv6 = run == kOverIpv6;
        config.duration = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
        config.server_pid = servers[side].pid();
        LoadResult result = run_load(config);
        constexpr std::array<std::string_view, kIpv6Runs> kRunNames = {
            "over IPv6", "over IPv4, IPv6 on", "over IPv4, IPv6 off"};
        if (!result.error.empty()) {
          std::cerr << name(kIpv6Workloads[w]) << " " << kRunNames[run] << ": " << result.error
                    << "\n";
          return false;
        }
        std::cerr << fmt::format(
            "round {}/{} {:12} {:20} {:8.0f} req/s  server CPU {:4.2f}  wrong {} lost {}\n",
            round + 1, options.rounds, name(kIpv6Workloads[w]), kRunNames[run],
            result.requests_per_second, result.server_cpu, result.wrong, result.lost);
        samples[w][run].push_back(std::move(result));
      }
    }
  }
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Keeps the median run of every benchmark (its only run when it has no
// repetitions) by name, and shows the runs on standard error as they finish.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_None) {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        runs_[run.run_name.function_name] = run;
      }
    }
  }

  // Seconds per operation of benchmark `name`, if it ran.
  [[nodiscard]] std::optional<double> seconds(const std::string& name) const {
    const auto run = runs_.find(name);
    if (run == runs_.end() || run->second.iterations == 0) return std::nullopt;
    const auto ops = run->second.counters.find("ops");
    const double per_iteration = ops == run->second.counters.end() ? 1 : ops->second.value;
    return run->second.real_accumulated_time / static_cast<double>(run->second.iterations) /
           per_iteration;
  }

  [[nodiscard]] std::optional<double> counter(const std::string& name,
                                              const std::string& counter) const {
    const auto run = runs_.find(name);
    if (run == runs_.end()) return std::nullopt;
    const auto value = run->second.counters.find(counter);
    if (value == run->second.counters.end()) return std::nullopt;
    return value->second.value;
  }

 private:
  std::map<std::string, Run> runs_;
};

// Three significant digits at most, without an exponent.
std::string number(double value) {
  if (value >= 100) return fmt::format("{:.0f}", value);
  if (value >= 10) return fmt::format("{:.1f}", value);
  return fmt::format("{:.2f}", value);
}

std::string_view verdict(bool met) { return met ? "yes" : "**no**"; }

struct Row {
  std::string measurement, relay, reference, batched, ratio, batched_ratio, target, met;
};

// The results file: an array of measurements, each with its name, value and
// unit, and where it is compared with a reference, the reference's name and
// value, the ratio, and the target with whether it is met.
using Json = nlohmann::ordered_json;

Json measured(std::string_view name, double value, std::string_view unit) {
  return Json{{"name", name}, {"value", value}, {"unit", unit}};
}

Json compared(Json m, std::string_view reference, double reference_value, double ratio) {
  m["reference"] = reference;
  m["reference_value"] = reference_value;
  m["ratio"] = ratio;
  return m;
}

Json compared(Json m, Side reference, double reference_value, double ratio) {
  return compared(std::move(m), kSideNames[reference], reference_value, ratio);
}

Json judged(Json m, std::string_view target, bool met) {
  m["target"] = target;
  m["met"] = met;
  return m;
}

// The least ratio of the relay's throughput to each reference's, for a load
// under heavy traffic; none for one request in flight.
struct ThroughputTarget {
  double reference, batched;
};
constexpr std::array<std::optional<ThroughputTarget>, kLoads.size()> kThroughputTargets = {
    ThroughputTarget{0.9, 0.9}, ThroughputTarget{0.9, 0.9}, ThroughputTarget{0.9, 0.85},
    std::nullopt};
// The most the relay's p99 round trip may exceed the one-at-a-time loop's at
// one request in flight.
constexpr double kLightLoadP99 = 1.1;

void add_load_rows(const Samples& samples, std::vector<Row>& rows, Json& results) {
  for (std::size_t l = 0; l < kLoads.size(); ++l) {
    const auto runs = [&](Side side) -> const std::vector<LoadResult>& { return samples[side][l]; };
    // Each ratio is taken round by round, relay against the reference run next
    // to it, and the median of those is shown.
    const auto column = [&](Side side, auto field) {
      std::vector<double> values;
      for (const LoadResult& r : runs(side)) values.push_back(field(r));
      return median(values);
    };
    const auto paired = [&](Side reference, auto field) {
      std::vector<double> ratios;
      for (std::size_t r = 0; r < runs(kRelay).size() && r < runs(reference).size(); ++r) {
        ratios.push_back(field(runs(kRelay)[r]) / field(runs(reference)[r]));
      }
      return median(ratios);
    };
    // A measurement in the table and, against each reference, in the file.
    const auto add = [&](std::string_view what, std::string_view unit, auto field,
                         std::optional<double> reference_target = {},
                         std::optional<double> batched_target = {}, bool at_most = false) {
      const std::string name = fmt::format("{}: {}", kLoads[l].name, what);
      Row row{.measurement = fmt::format("{}, {}", name, unit),
              .relay = number(column(kRelay, field)),
              .reference = number(column(kReference, field)),
              .batched = number(column(kBatched, field)),
              .ratio = fmt::format("{:.2f}", paired(kReference, field)),
              .batched_ratio = fmt::format("{:.2f}", paired(kBatched, field))};
      bool all_met = true;
      std::vector<std::string> targets;
      for (const auto& [side, target] :
           {std::pair{kReference, reference_target}, std::pair{kBatched, batched_target}}) {
        const double ratio = paired(side, field);
        Json m =
            compared(measured(name, column(kRelay, field), unit), side, column(side, field), ratio);
        if (target) {
          const bool met = at_most ? ratio <= *target : ratio >= *target;
          const std::string rule =
              fmt::format("{} {} × {}", at_most ? "≤" : "≥", *target, kSideNames[side]);
          m = judged(std::move(m), fmt::format("ratio {} {}", at_most ? "<=" : ">=", *target), met);
          targets.push_back(rule);
          all_met = all_met && met;
        }
        results.push_back(std::move(m));
      }
      if (!targets.empty()) {
        row.target = fmt::format("{}", fmt::join(targets, ", "));
        row.met = verdict(all_met);
      }
      rows.push_back(std::move(row));
    };
    const auto throughput = [](const LoadResult& r) { return r.requests_per_second; };
    const auto cpu = [](const LoadResult& r) { return r.server_cpu * 1e6 / r.requests_per_second; };
    const auto p50 = [](const LoadResult& r) { return static_cast<double>(r.p50.count()) / 1e3; };
    const auto p99 = [](const LoadResult& r) { return static_cast<double>(r.p99.count()) / 1e3; };
    const auto& target = kThroughputTargets[l];
    add("throughput", "requests/s", throughput,
        target ? std::optional(target->reference) : std::nullopt,
        target ? std::optional(target->batched) : std::nullopt);
    add("server CPU per request", "µs", cpu);
    add("round trip p50", "µs", p50);
    if (l == kLightLoad) {
      add("round trip p99", "µs", p99, kLightLoadP99, std::nullopt, true);
    } else {
      add("round trip p99", "µs", p99);
    }
  }
  std::array<std::string, kSides> faults;
  bool clean = true;
  for (const Side side : kAllSides) {
    std::uint64_t wrong = 0, lost = 0;
    for (const auto& load_runs : samples[side]) {
      for (const LoadResult& r : load_runs) {
        wrong += r.wrong;
        lost += r.lost;
      }
    }
    faults[side] = fmt::format("{} / {}", wrong, lost);
    clean = clean && wrong == 0 && lost == 0;
    results.push_back(judged(measured(fmt::format("{}: replies wrong, all runs", kSideNames[side]),
                                      static_cast<double>(wrong), "datagrams"),
                             "0", wrong == 0));
    results.push_back(judged(measured(fmt::format("{}: requests lost, all runs", kSideNames[side]),
                                      static_cast<double>(lost), "datagrams"),
                             "0", lost == 0));
  }
  rows.push_back({.measurement = "replies wrong / requests lost, all runs",
                  .relay = faults[kRelay],
                  .reference = faults[kReference],
                  .batched = faults[kBatched],
                  .target = "0 / 0",
                  .met = std::string(verdict(clean))});
}

// The least ratio of the relay's throughput with its default budget to its
// throughput without, and with metrics on to metrics off.
constexpr double kBudgetTarget = 0.98;
constexpr double kMetricsTarget = 0.98;

void add_budget_rows(const BudgetSamples& samples, std::vector<Row>& rows, Json& results) {
  for (std::size_t w = 0; w < kBudgetWorkloads.size(); ++w) {
    std::vector<double> with, without, ratios;
    std::uint64_t lost = 0;
    for (std::size_t r = 0; r < samples.with[w].size() && r < samples.without[w].size(); ++r) {
      with.push_back(samples.with[w][r].requests_per_second);
      without.push_back(samples.without[w][r].requests_per_second);
      ratios.push_back(with.back() / without.back());
      lost += samples.with[w][r].lost + samples.without[w][r].lost;
    }
    const double ratio = median(ratios);
    const std::string name = fmt::format("{}, {} endpoints, relay with the default budget",
                                         kestrum::bench::name(kBudgetWorkloads[w]), kBudgetClients);
    results.push_back(judged(compared(measured(name + ": throughput", median(with), "requests/s"),
                                      "relay with KESTRUM_BUDGET=off", median(without), ratio),
                             fmt::format("ratio >= {}", kBudgetTarget), ratio >= kBudgetTarget));
    results.push_back(judged(
        measured(name + " and without: requests lost", static_cast<double>(lost), "datagrams"), "0",
        lost == 0));
    rows.push_back(
        {.measurement = fmt::format("{}, {} endpoints: requests/s with the default budget / "
                                    "without; requests lost",
                                    kestrum::bench::name(kBudgetWorkloads[w]), kBudgetClients),
         .relay = fmt::format("{} / {}; {}", number(median(with)), number(median(without)), lost),
         .ratio = fmt::format("with/without: {:.3f}", ratio),
         .target = fmt::format("≥ {}, none lost", kBudgetTarget),
         .met = std::string(verdict(ratio >= kBudgetTarget && lost == 0))});
  }
}

void add_flood_rows(const std::vector<std::pair<int, FloodResult>>& floods, std::vector<Row>& rows,
                    Json& results) {
  for (const auto& [rate, f] : floods) {
    const std::string name =
        fmt::format("introduction flood, {} requests/s for a client from one address", rate);
    const double unwanted_per_second = f.unwanted / f.seconds;
    // The pair's burst, then its rate.
    const double unwanted_bound = kPairBudget.rate + kPairBudget.burst / f.seconds;
    const bool served = f.echoes == f.probes;
    const bool reached = f.answered == f.requests && f.delivered == f.requests;
    const bool bounded = unwanted_per_second <= unwanted_bound;
    results.push_back(judged(measured(name + ": the client's probes answered",
                                      f.probes > 0 ? double(f.echoes) / f.probes : 0, "share"),
                             "1", served));
    results.push_back(
        judged(measured(name + ": a genuine requester's introductions delivered",
                        f.requests > 0 ? double(f.delivered) / f.requests : 0, "share"),
               "1, each answered", reached));
    results.push_back(judged(measured(name + ": unwanted introductions to the client",
                                      unwanted_per_second, "datagrams/s"),
                             fmt::format("<= {:.1f}", unwanted_bound), bounded));
    rows.push_back({.measurement = fmt::format("{}: its probes answered; a genuine requester's "
                                               "introductions delivered; unwanted ones a second",
                                               name),
                    .relay = fmt::format("{}/{}; {}/{}; {:.1f}", f.echoes, f.probes, f.delivered,
                                         f.requests, unwanted_per_second),
                    .target = fmt::format("all; all; ≤ {:.1f}", unwanted_bound),
                    .met = std::string(verdict(served && reached && bounded))});
  }
}

void add_metrics_rows(const MetricsSamples& samples, std::vector<Row>& rows, Json& results) {
  const auto& [on, off] = samples.runs;
  const auto paired = [&](auto field) {
    std::vector<double> ratios, on_values, off_values;
    for (std::size_t r = 0; r < on.size() && r < off.size(); ++r) {
      ratios.push_back(field(on[r]) / field(off[r]));
      on_values.push_back(field(on[r]));
      off_values.push_back(field(off[r]));
    }
    return std::array{median(on_values), median(off_values), median(ratios)};
  };
  const auto [on_rate, off_rate, ratio] =
      paired([](const LoadResult& r) { return r.requests_per_second; });
  const bool met = ratio >= kMetricsTarget && samples.scrapes > 0;
  results.push_back(
      judged(compared(measured("probe, relay with metrics on, scraped every 100 ms: throughput",
                               on_rate, "requests/s"),
                      "relay with metrics off", off_rate, ratio),
             fmt::format("ratio >= {}, scrapes > 0", kMetricsTarget), met));
  results.push_back(judged(measured("probe, relay with metrics on: scrapes answered",
                                    static_cast<double>(samples.scrapes), "scrapes"),
                           "> 0", samples.scrapes > 0));
  rows.push_back({.measurement = fmt::format("probe, relay with metrics on ({} scrapes, every "
                                             "100 ms) / off (Reference column): requests/s",
                                             samples.scrapes),
                  .relay = number(on_rate),
                  .reference = number(off_rate),
                  .ratio = fmt::format("{:.3f}", ratio),
                  .target = fmt::format("≥ {} × metrics off", kMetricsTarget),
                  .met = std::string(verdict(met))});
  const auto [on_cpu, off_cpu, cpu_ratio] =
      paired([](const LoadResult& r) { return r.server_cpu * 1e6 / r.requests_per_second; });
  results.push_back(compared(
      measured("probe, relay with metrics on: server CPU per request, all threads", on_cpu, "µs"),
      "relay with metrics off", off_cpu, cpu_ratio));
  rows.push_back(
      {.measurement = "probe, metrics on / off: server CPU per request, µs (all threads)",
       .relay = number(on_cpu),
       .reference = number(off_cpu),
       .ratio = fmt::format("{:.3f}", cpu_ratio)});

  // Every scrape must come whole, the longest within a second.
  const std::vector<double>& idle = samples.idle_scrape_ms;
  const std::size_t expected = samples.idle_scrapes_tried;
  const double longest = idle.empty() ? 0 : *std::ranges::max_element(idle);
  const bool idle_met = !idle.empty() && idle.size() == expected && longest <= 1000;
  results.push_back(measured(fmt::format("metrics scrape among {} idle connections: median",
                                         kIdleConnections),
                             median(idle), "ms"));
  results.push_back(judged(measured(fmt::format("metrics scrape among {} idle connections: longest",
                                                kIdleConnections),
                                    longest, "ms"),
                           "<= 1000, every scrape whole", idle_met));
  rows.push_back({.measurement = fmt::format("metrics scrape among {} idle connections, ms: median "
                                             "(longest; scrapes whole of {})",
                                             kIdleConnections, expected),
                  .relay = fmt::format("{} ({}; {})", number(median(idle)), number(longest),
                                       idle.size()),
                  .target = "≤ 1000 ms, all whole",
                  .met = std::string(verdict(idle_met))});
}

void add_registry_rows(const Collector& results, std::vector<Row>& rows, Json& json) {
  const std::array<std::string, 3> sizes = {"10000", "100000", "1000000"};
  const auto at = [&](const std::string& name) { return results.seconds(name).value_or(0); };
  const auto counter = [&](const std::string& name, const std::string& which, double missing) {
    return results.counter(name, which).value_or(missing);
  };
  // The cells of one family over the sizes, each also a measurement in the file.
  const auto series = [&](const std::string& family, double scale, std::string_view unit) {
    std::vector<std::string> cells;
    for (const std::string& size : sizes) {
      const std::string name = "registry/" + family + "/" + size;
      const auto s = results.seconds(name);
      cells.push_back(s ? number(*s * scale) : "?");
      if (s) json.push_back(measured(name, *s * scale, unit));
    }
    return fmt::format("{}", fmt::join(cells, " / "));
  };
  // One benchmark's cell, "?" when it did not run, and its measurement.
  const auto single = [&](const std::string& name, double scale, std::string_view unit) {
    const auto s = results.seconds(name);
    if (!s) return std::string("?");
    json.push_back(measured(name, *s * scale, unit));
    return number(*s * scale);
  };
  const auto row = [&](std::string measurement, std::string relay, std::string ratio = "",
                       std::string target = "", std::optional<bool> met = {}) {
    rows.push_back({.measurement = std::move(measurement),
                    .relay = std::move(relay),
                    .ratio = std::move(ratio),
                    .target = std::move(target),
                    .met = met ? std::string(verdict(*met)) : ""});
  };
  // A ratio of two benchmarks in the file, with its target.
  const auto judged_ratio = [&](std::string name, double value, std::string_view target, bool met) {
    json.push_back(judged(measured(name, value, "ratio"), target, met));
  };
  const std::string per_size = "10⁴ / 10⁵ / 10⁶ clients";

  // Refresh and lookup against the chain of dependent reads over as many
  // bytes: one cache miss per operation is the floor.
  const double chase = at("registry/chase/1000000");
  row("dependent random read over the table's bytes, ns, " + per_size, series("chase", 1e9, "ns"));
  row("registry add, ns/op, " + per_size, series("add", 1e9, "ns/op"));
  const double longest_add = counter("registry/add_longest/1000000", "longest_add_ms", 1e9);
  json.push_back(judged(measured("registry/add_longest/1000000", longest_add, "ms"), "<= 5",
                        longest_add <= 5));
  row("registry add, longest single one of 10⁶, the table's growths among them, ms (longest in "
      "its CPU time)",
      fmt::format("{} ({})", number(longest_add),
                  number(counter("registry/add_longest/1000000", "longest_add_cpu_ms", 0))),
      "", "≤ 5 ms", longest_add <= 5);
  for (const std::string family : {"refresh", "lookup"}) {
    const std::string cells = series(family, 1e9, "ns/op");
    const double ratio = at("registry/" + family + "/1000000") / chase;
    judged_ratio("registry/" + family + "/1000000 / registry/chase/1000000", ratio, "<= 1.5",
                 ratio <= 1.5);
    row("registry " + family + ", ns/op, " + per_size, cells,
        fmt::format("10⁶ / read: {:.2f}", ratio), "≤ 1.5 × dependent read at 10⁶", ratio <= 1.5);
    const std::string four = "registry/" + family + "4/1000000";
    const std::string cell = single(four, 1e9, "ns/op");
    const double ratio4 = at(four) / chase;
    judged_ratio(four + " / registry/chase/1000000", ratio4, "<= 1.5", ratio4 <= 1.5);
    row("registry " + family + ", ns/op, 10⁶ clients on 250,000 addresses × 4 ports", cell,
        fmt::format("/ read: {:.2f}", ratio4), "≤ 1.5 × dependent read at 10⁶", ratio4 <= 1.5);
  }

  const double none = at("registry/expiry_none/1000000");
  const double read = at("registry/sequential_read/1000000");
  row("sequential read of the table's bytes, ms, " + per_size,
      series("sequential_read", 1e3, "ms"));
  const std::string none_cells = series("expiry_none", 1e3, "ms");
  judged_ratio("registry/expiry_none/1000000 / registry/sequential_read/1000000", none / read,
               "<= 3", none <= 3 * read);
  row("expiry pass, nothing expires, ms, " + per_size, none_cells,
      fmt::format("10⁶ / read: {:.2f}", none / read), "≤ 3 × sequential read at 10⁶",
      none <= 3 * read);
  row("expiry pass, all expire, ms, " + per_size, series("expiry_all", 1e3, "ms"));

  const std::string slices = "log/registry_expiry_slices";
  const double slice = counter(slices, "longest_slice_ms", 1e9);
  json.push_back(judged(measured(slices + ": longest slice", slice, "ms"), "<= 5", slice <= 5));
  json.push_back(measured(slices + ": longest slice, CPU time",
                          counter(slices, "longest_slice_cpu_ms", 0), "ms"));
  json.push_back(measured(slices + ": slices", counter(slices, "slices", 0), "slices"));
  row("expiry pass in slices, all of 10⁶ clients on 250,000 addresses expire, log "
      "lines to a pipe: longest slice, ms (its CPU time; slices; whole pass, ms)",
      fmt::format("{} ({}; {:.0f}; {})", number(slice),
                  number(counter(slices, "longest_slice_cpu_ms", 0)), counter(slices, "slices", 0),
                  single(slices, 1e3, "ms")),
      "", "≤ 5 ms", slice <= 5);

  std::vector<std::string> rss, heap, left;
  for (const std::string& size : sizes) {
    const std::string name = "registry/memory/" + size;
    const double rss_bytes = counter(name, "rss_per_client", 0);
    const double heap_bytes = counter(name, "heap_per_client", 0);
    const double left_share = counter(name, "rss_left_after_expiry", 1);
    rss.push_back(number(rss_bytes));
    heap.push_back(number(heap_bytes));
    left.push_back(fmt::format("{:.0f} %", 100 * left_share));
    json.push_back(measured(name + ": resident", rss_bytes, "B/client"));
    json.push_back(measured(name + ": heap", heap_bytes, "B/client"));
    json.push_back(measured(name + ": resident left after expiry", 100 * left_share, "%"));
  }
  const double rss_at_million = counter("registry/memory/1000000", "rss_per_client", 1e9);
  json.push_back(
      judged(measured("registry/memory/1000000: resident, at most 40", rss_at_million, "B/client"),
             "<= 40", rss_at_million <= 40));
  row("resident memory, B/client, " + per_size,
      fmt::format("{} (heap {})", fmt::join(rss, " / "), fmt::join(heap, " / ")), "",
      "≤ 40 at 10⁶ clients on 10⁶ addresses", rss_at_million <= 40);
  // The IPv6 registry beside it: 32-byte slots, the same steps.
  {
    const double rss6 = counter("registry/memory6/1000000", "rss_per_client", 0);
    json.push_back(measured("registry/memory6/1000000: resident", rss6, "B/client"));
    const double groups6 = counter("registry/memory6_groups9/1000000", "rss_per_client", 0);
    json.push_back(measured("registry/memory6_groups9/1000000: resident", groups6, "B/client"));
    const double dearest6 = groups6 * static_cast<double>(kDefaultRegistryLimits.clients) / 1e6;
    json.push_back(measured("registry/memory6_groups9/1000000: resident at the default bound",
                            dearest6, "MB"));
    row(fmt::format("resident memory, B/client, 10⁶ IPv6 clients in groups of 9 behind an "
                    "address (MB for {}, the default bound, all of them so)",
                    kDefaultRegistryLimits.clients),
        fmt::format("{} ({})", number(groups6), number(dearest6)));
    row("IPv6 registry at 10⁶ clients on 10⁶ addresses: resident B/client; add / refresh / "
        "lookup, ns/op; expiry pass, nothing expires, ms",
        fmt::format("{}; {} / {} / {}; {}", number(rss6),
                    single("registry/add6/1000000", 1e9, "ns/op"),
                    single("registry/refresh6/1000000", 1e9, "ns/op"),
                    single("registry/lookup6/1000000", 1e9, "ns/op"),
                    single("registry/expiry_none6/1000000", 1e3, "ms")));
  }
  const double left_at_million = counter("registry/memory/1000000", "rss_left_after_expiry", 1);
  json.push_back(judged(measured("registry/memory/1000000: resident left after expiry, at most 25",
                                 100 * left_at_million, "%"),
                        "<= 25", left_at_million <= 0.25));
  row("resident memory left once all have expired, share of the growth, " + per_size,
      fmt::format("{}", fmt::join(left, " / ")), "", "≤ 25 % at 10⁶", left_at_million <= 0.25);

  // 65,535 clients behind one address against 65,535 addresses with one each.
  for (const char* op : {"add", "refresh", "lookup_port", "lookup_nat"}) {
    const std::string crowded_name = std::string("registry/ports65535/") + op;
    const std::string spread_name = std::string("registry/addresses65535/") + op;
    const std::string crowded_cell = single(crowded_name, 1e9, "ns/op");
    const std::string spread_cell = single(spread_name, 1e9, "ns/op");
    const double ratio = at(crowded_name) / at(spread_name);
    judged_ratio(crowded_name + " / " + spread_name, ratio, "<= 2", ratio <= 2);
    row(fmt::format("65,535 ports on one address (one each on 65,535 addresses), ns/op: {}{}", op,
                    std::string_view(op) == "lookup_nat" ? " (32,767 clients)" : ""),
        fmt::format("{} ({})", crowded_cell, spread_cell), fmt::format("{:.2f}", ratio),
        "≤ 2 × one per address", ratio <= 2);
  }
  // A group in pairs sharing a NAT-mapped port, at opposite ends of the list
  // against side by side.
  const std::string opposite = "registry/pairs65534_opposite/";
  const std::string adjacent = "registry/pairs65534_adjacent/";
  for (const auto& [op, label, scale, unit] :
       {std::tuple{"update", "NAT-mapped port changes, ns/op", 1e9, "ns/op"},
        std::tuple{"expiry", "whole expiry pass, one entry stale, ms", 1e3, "ms"}}) {
    const std::string worst = opposite + op;
    const std::string ordinary = adjacent + op;
    const std::string worst_cell = single(worst, scale, unit);
    const std::string ordinary_cell = single(ordinary, scale, unit);
    const double ratio = at(worst) / at(ordinary);
    judged_ratio(worst + " / " + ordinary, ratio, "<= 2", ratio <= 2);
    row(fmt::format("65,534 clients on one address in pairs sharing a NAT-mapped port, at "
                    "opposite ends of the list (side by side): {}",
                    label),
        fmt::format("{} ({})", worst_cell, ordinary_cell), fmt::format("{:.2f}", ratio),
        "≤ 2 × side by side", ratio <= 2);
  }
  // A slice overruns its time by one step at most; judged on CPU time,
  // which other processes on the machine do not stretch.
  const double slice_limit = 1.25 * std::chrono::duration<double, std::milli>(kExpirySlice).count();
  for (const std::string& arrangement : {opposite, adjacent}) {
    const std::string name = arrangement + "expiry_slices";
    const double longest = counter(name, "longest_slice_ms", 1e9);
    const double longest_cpu = counter(name, "longest_slice_cpu_ms", 1e9);
    json.push_back(measured(name + ": longest slice", longest, "ms"));
    json.push_back(judged(measured(name + ": longest slice, CPU time", longest_cpu, "ms"),
                          fmt::format("<= {}", slice_limit), longest_cpu <= slice_limit));
    row(fmt::format("that pass in slices, pairs {}: longest slice, ms (its CPU time; slices)",
                    arrangement == opposite ? "at opposite ends" : "side by side"),
        fmt::format("{} ({}; {:.0f})", number(longest), number(longest_cpu),
                    counter(name, "slices", 0)),
        "", fmt::format("≤ {} ms CPU", slice_limit), longest_cpu <= slice_limit);
  }
  // What an idle relay spends on a pass after a flood, against a fresh one.
  {
    const std::string after = "registry/idle_pass/after_flood";
    const std::string fresh = "registry/idle_pass/fresh";
    const std::string after_cell = single(after, 1e6, "µs");
    const std::string fresh_cell = single(fresh, 1e6, "µs");
    const double ratio = at(after) / at(fresh);
    judged_ratio(after + " / " + fresh, ratio, "<= 1.5", ratio <= 1.5);
    row("expiry pass of an idle relay after 10⁶ clients all expired (a fresh relay's), µs; table "
        "bytes after",
        fmt::format("{} ({}); {:.0f} B", after_cell, fresh_cell, counter(after, "table_bytes", 0)),
        fmt::format("{:.2f}", ratio), "≤ 1.5 × fresh", ratio <= 1.5);
  }
  for (const auto& [name, size] : {std::pair{std::string("registry/memory_groups/1000000"),
                                             kDefaultRegistryLimits.clients_per_address},
                                   std::pair{std::string("registry/memory_groups9/1000000"),
                                             Connections::kInlineClients + 1}}) {
    const double rss_bytes = counter(name, "rss_per_client", 0);
    const double heap_bytes = counter(name, "heap_per_client", 0);
    json.push_back(measured(name + ": resident", rss_bytes, "B/client"));
    json.push_back(measured(name + ": heap", heap_bytes, "B/client"));
    row(fmt::format("resident memory, B/client, 10⁶ clients in groups of {} behind an address",
                    size),
        fmt::format("{} (heap {})", number(rss_bytes), number(heap_bytes)));
  }
  // The dearest clients at the default bound, against the 512 MB it is to
  // stay under (with 32 MB for the table of their groups' marks and the rest
  // of the process).
  const double dearest = counter("registry/memory_groups9/1000000", "rss_per_client", 1e9) *
                         static_cast<double>(kDefaultRegistryLimits.clients) / 1e6;
  json.push_back(judged(
      measured("registry/memory_groups9/1000000: resident at the default bound", dearest, "MB"),
      "<= 480", dearest <= 480));
  row(fmt::format("resident memory of {} clients in groups of 9, the default bound at its "
                  "dearest, MB",
                  kDefaultRegistryLimits.clients),
      number(dearest), "", "≤ 480 MB", dearest <= 480);

  const std::string colliding_name = "registry/collisions30000/refresh_colliding";
  const std::string random_name = "registry/collisions30000/refresh_random";
  const std::string colliding_cell = single(colliding_name, 1e9, "ns/op");
  const std::string random_cell = single(random_name, 1e9, "ns/op");
  const double colliding = at(colliding_name);
  const double scattered = at(random_name);
  judged_ratio(colliding_name + " / " + random_name, colliding / scattered, "<= 1.5",
               colliding <= 1.5 * scattered);
  row("registry refresh, 30,000 addresses colliding under an unkeyed hash / random, ns/op",
      colliding_cell + " / " + random_cell,
      fmt::format("colliding/random: {:.2f}", colliding / scattered), "≤ 1.5",
      colliding <= 1.5 * scattered);
  for (const auto& [name, label] :
       {std::pair{"log/line_to_pipe", "log line composed and written to a pipe, ns"},
        std::pair{"log/rejected", "log call rejected by the maximum level, ns"},
        std::pair{"log/rejected_by_pattern",
                  "log call rejected by a message pattern (formatted, then searched), ns"}}) {
    row(label, single(name, 1e9, "ns"));
  }
}

void print_table(const Options& options, const std::vector<Row>& rows) {
  fmt::print(
      "kestrum benchmarks: medians over {} rounds of {:g} s per load; ratios are relay/reference "
      "(one datagram at a time) and relay/batched reference (recvmmsg and sendmmsg, 64), round "
      "by round; load rows with KESTRUM_BUDGET={}, budget rows with the default ({}/{}) and "
      "off; registry rows with logging not configured\n\n",
      options.rounds, options.seconds, kLoadBudget, kDefaultBudget.rate, kDefaultBudget.burst);
  fmt::print(
      "| Measurement | Relay | Reference | Batched reference | Relay/Reference | "
      "Relay/Batched | Target | Met |\n");
  fmt::print("|---|---|---|---|---|---|---|---|\n");
  const auto cell = [](const std::string& text) -> std::string_view {
    return text.empty() ? "—" : std::string_view(text);
  };
  for (const Row& row : rows) {
    fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} |\n", row.measurement, row.relay,
               cell(row.reference), cell(row.batched), cell(row.ratio), cell(row.batched_ratio),
               cell(row.target), cell(row.met));
  }
}

void add_ipv6_rows(const Ipv6Samples& samples, std::vector<Row>& rows, Json& results) {
  for (std::size_t w = 0; w < kIpv6Workloads.size(); ++w) {
    const std::string workload(name(kIpv6Workloads[w]));
    // The medians of `run` and `reference`, and of their ratios round by round.
    const auto paired = [&](Ipv6Run run, Ipv6Run reference, auto field) {
      std::vector<double> ratios, values, reference_values;
      const auto& a = samples[w][run];
      const auto& b = samples[w][reference];
      for (std::size_t r = 0; r < a.size() && r < b.size(); ++r) {
        ratios.push_back(field(a[r]) / field(b[r]));
        values.push_back(field(a[r]));
        reference_values.push_back(field(b[r]));
      }
      return std::array{median(values), median(reference_values), median(ratios)};
    };
    const auto throughput = [](const LoadResult& r) { return r.requests_per_second; };
    const auto cpu = [](const LoadResult& r) { return r.server_cpu * 1e6 / r.requests_per_second; };
    const auto clean = [&](Ipv6Run run) {
      return std::ranges::all_of(samples[w][run], [](const LoadResult& r) {
        return r.wrong == 0 && r.lost == 0;
      });
    };
    {
      const auto [six, four, ratio] = paired(kOverIpv6, kOverIpv4ListenerOn, throughput);
      const bool met = ratio >= kIpv6ListenerTarget && clean(kOverIpv6);
      const std::string label = workload + " over IPv6, relay with the IPv6 listener: throughput";
      results.push_back(judged(compared(measured(label, six, "requests/s"),
                                        "the same relay over IPv4", four, ratio),
                               fmt::format("ratio >= {}, none wrong or lost", kIpv6ListenerTarget),
                               met));
      rows.push_back({.measurement = workload + " over IPv6 / over IPv4 (Reference column) to the "
                                                "relay with the IPv6 listener, requests/s",
                      .relay = number(six),
                      .reference = number(four),
                      .ratio = fmt::format("{:.3f}", ratio),
                      .target = fmt::format("≥ {} × IPv4, none wrong or lost",
                                            kIpv6ListenerTarget),
                      .met = std::string(verdict(met))});
      const auto [six_cpu, four_cpu, cpu_ratio] = paired(kOverIpv6, kOverIpv4ListenerOn, cpu);
      results.push_back(compared(
          measured(workload + " over IPv6, relay with the IPv6 listener: server CPU per request",
                   six_cpu, "µs"),
          "the same relay over IPv4", four_cpu, cpu_ratio));
      rows.push_back({.measurement = workload + " over IPv6 / over IPv4: server CPU per request, µs",
                      .relay = number(six_cpu),
                      .reference = number(four_cpu),
                      .ratio = fmt::format("{:.3f}", cpu_ratio)});
    }
    const auto [on, off, ratio] = paired(kOverIpv4ListenerOn, kOverIpv4ListenerOff, throughput);
    const bool met = ratio >= kIpv6ListenerTarget;
    results.push_back(judged(
        compared(measured(workload + " over IPv4, relay with the IPv6 listener on: throughput",
                          on, "requests/s"),
                 "relay with the IPv6 listener off", off, ratio),
        fmt::format("ratio >= {}", kIpv6ListenerTarget), met));
    rows.push_back({.measurement = workload + " over IPv4, relay with the IPv6 listener on / off "
                                              "(Reference column), requests/s",
                    .relay = number(on),
                    .reference = number(off),
                    .ratio = fmt::format("{:.3f}", ratio),
                    .target = fmt::format("≥ {} × off", kIpv6ListenerTarget),
                    .met = std::string(verdict(met))});
  }
}

// The client library's rows: many spokes connecting to one hub through the
// relay with its default budget, the core's cost per datagram against the
// number of peers, and the longest process() call under a stranger's flood.
struct PeerSamples {
  std::optional<HubResult> hub;
  std::vector<CostResult> cost;
  std::optional<ProcessFloodResult> flood;
};

constexpr int kHubSpokes = 500;
constexpr double kHubLimit = 60;  // seconds
// 500 asks of the hub's introduction at once, at the relay's 200 a second per
// target after a burst of 200, with one request every 2 s from each spoke:
// all are introduced by the third round, at 4 s, and connect within a punch.
constexpr double kHubTarget = 10;
// One call takes at most kMaxDatagramsPerProcess (256) datagrams, under a
// millisecond of CPU on an idle machine; judged on CPU time, as a shared
// machine may preempt any call for longer. Without the bound, one call lasted
// as long as the flood outran it: seconds.
constexpr double kProcessTarget = 5;  // ms
// Cost at 20,000 peers over cost at 10: no search grows with the peers (a
// linear one was about 650 times dearer at 20,000), but their table no
// longer fits the faster caches.
constexpr double kFlatTarget = 5;

PeerSamples run_peer_rows(bool with_relay) {
  PeerSamples samples;
  if (with_relay) {
    const std::uint16_t port = free_ports()[0];
    const Server server(command(kRelay, port), true, nullptr);
    if (server.serving(port)) samples.hub = run_hub(port, kHubSpokes, kHubLimit);
    if (samples.hub) {
      std::cerr << fmt::format("hub: {}/{} connected in {:.2f} s, {} datagrams\n",
                               samples.hub->connected, samples.hub->spokes, samples.hub->seconds,
                               samples.hub->sent);
    }
  }
  samples.cost = run_peer_cost();
  samples.flood = run_process_flood(2.0);
  return samples;
}

void add_peer_rows(const PeerSamples& samples, std::vector<Row>& rows, Json& results) {
  if (const auto& hub = samples.hub) {
    const bool all = hub->connected == hub->spokes;
    const double per = hub->connected > 0 ? double(hub->sent) / hub->connected : 0;
    const std::string name = fmt::format(
        "peer: {} spokes ask for one hub at once through the relay with its default budget",
        hub->spokes);
    results.push_back(judged(measured(name + ": connected", hub->connected, "spokes"),
                             fmt::format("{}", hub->spokes), all));
    results.push_back(judged(measured(name + ": time until all are connected", hub->seconds, "s"),
                             fmt::format("<= {}", kHubTarget), all && hub->seconds <= kHubTarget));
    results.push_back(measured(name + ": datagrams per connection", per, "datagrams"));
    rows.push_back({.measurement = name + ": connected; s until all are; datagrams sent per "
                                          "connection (hub and spokes)",
                    .relay = fmt::format("{}/{}; {}; {}", hub->connected, hub->spokes,
                                         number(hub->seconds), number(per)),
                    .target = fmt::format("all; ≤ {} s", kHubTarget),
                    .met = std::string(verdict(all && hub->seconds <= kHubTarget))});
  }
  if (samples.cost.size() == 3) {
    std::vector<std::string> cells;
    for (const CostResult& c : samples.cost) {
      results.push_back(measured(
          fmt::format("peer: cost of a datagram of a connected peer, {} peers", c.peers),
          c.ns_per_datagram, "ns"));
      cells.push_back(number(c.ns_per_datagram));
    }
    const double ratio = samples.cost[2].ns_per_datagram / samples.cost[0].ns_per_datagram;
    results.push_back(judged(measured("peer: cost at 20000 peers / at 10", ratio, "ratio"),
                             fmt::format("<= {}", kFlatTarget), ratio <= kFlatTarget));
    rows.push_back({.measurement = "peer: a datagram of a connected peer through the core, ns, "
                                   "at 10 / 1,000 / 20,000 peers",
                    .relay = fmt::format("{}", fmt::join(cells, " / ")),
                    .ratio = fmt::format("20,000/10: {:.2f}", ratio),
                    .target = fmt::format("≤ {}", kFlatTarget),
                    .met = std::string(verdict(ratio <= kFlatTarget))});
  }
  if (const auto& flood = samples.flood) {
    const bool met = flood->longest_cpu_ms <= kProcessTarget;
    results.push_back(judged(measured("peer: longest Session::process call under a stranger's "
                                      "flood, CPU time",
                                      flood->longest_cpu_ms, "ms"),
                             fmt::format("<= {}", kProcessTarget), met));
    results.push_back(measured("peer: longest Session::process call under a stranger's flood, "
                               "wall-clock",
                               flood->longest_ms, "ms"));
    const bool backlog_met = flood->backlog_cpu_ms <= kProcessTarget;
    results.push_back(judged(
        measured(fmt::format("peer: one Session::process call with {} datagrams of a stranger "
                             "waiting, CPU time",
                             flood->backlog),
                 flood->backlog_cpu_ms, "ms"),
        fmt::format("<= {}", kProcessTarget), backlog_met));
    rows.push_back({.measurement = fmt::format("peer: one process() call with {} datagrams of a "
                                               "stranger waiting, ms of CPU time",
                                               flood->backlog),
                    .relay = number(flood->backlog_cpu_ms),
                    .target = fmt::format("≤ {}", kProcessTarget),
                    .met = std::string(verdict(backlog_met))});
    rows.push_back(
        {.measurement = fmt::format("peer: longest process() call under a stranger's flood, ms: "
                                    "CPU time (wall-clock) ({:.0f} datagrams/s sent, {} calls in "
                                    "{} s)",
                                    double(flood->flooded) / flood->seconds, flood->calls,
                                    flood->seconds),
         .relay = fmt::format("{} ({})", number(flood->longest_cpu_ms), number(flood->longest_ms)),
         .target = fmt::format("≤ {}", kProcessTarget),
         .met = std::string(verdict(met))});
  }
}

// Writes `results` to the results file; false when it cannot.
bool write_results(const Json& results) {
  std::ofstream out(KESTRUM_BENCH_RESULTS);
  out << results.dump(2) << "\n";
  out.close();
  return !out.fail();
}

}  // namespace
}  // namespace kestrum::bench

int main(int argc, char** argv) {
  using namespace kestrum::bench;
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: kestrum_bench [--rounds 1..50] [--seconds 0..30] [--only REGEX]\n";
    return 2;
  }
  // The relay and the log benchmarks run with logging's defaults: the filter
  // "info", no colour.
  for (const char* name : {"KESTRUM_LOG", "KESTRUM_LOG_STYLE", "CLICOLOR_FORCE"}) ::unsetenv(name);
  int no_flags = 1;
  benchmark::Initialize(&no_flags, argv);

  Samples samples;
  BudgetSamples budget_samples;
  MetricsSamples metrics;
  Ipv6Samples ipv6_samples;
  std::vector<std::pair<int, FloodResult>> floods;
  const bool servers = !options->only;
  if (servers && !run_rounds(*options, samples)) return 1;
  if (servers && !run_budget_rounds(*options, budget_samples)) return 1;
  if (servers && !run_metrics_rounds(*options, metrics)) return 1;
  if (servers && !run_ipv6_rounds(*options, ipv6_samples)) return 1;
  for (const int rate : kFloodRates) {
    if (!servers) break;
    const std::optional<FloodResult> flood = run_flood(*options, rate);
    if (!flood) {
      std::cerr << "introduction flood: the relay or the clients did not start\n";
      return 1;
    }
    std::cerr << fmt::format(
        "introduction flood {}/s: echoes {}/{}, delivered {}/{}, unwanted {}\n", rate,
        flood->echoes, flood->probes, flood->delivered, flood->requests, flood->unwanted);
    floods.emplace_back(rate, *flood);
  }

  PeerSamples peer_samples;
  const bool peer_rows = servers || options->only->find("peer") != std::string::npos;
  if (peer_rows) peer_samples = run_peer_rows(true);

  Collector results;
  register_registry_benchmarks();
  const std::string only = options->only.value_or("");
  benchmark::RunSpecifiedBenchmarks(&results, servers ? "^registry/" : "^registry/.*" + only);
  kestrum::configure_logging();
  register_log_benchmarks();
  register_registry_log_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&results, servers ? "^log/" : "^log/.*" + only);
  benchmark::Shutdown();

  std::vector<Row> rows;
  Json json = Json::array();
  if (servers) {
    add_load_rows(samples, rows, json);
    add_budget_rows(budget_samples, rows, json);
    add_metrics_rows(metrics, rows, json);
    add_ipv6_rows(ipv6_samples, rows, json);
    add_flood_rows(floods, rows, json);
  }
  if (peer_rows) add_peer_rows(peer_samples, rows, json);
  add_registry_rows(results, rows, json);
  print_table(*options, rows);
  if (!write_results(json)) {
    std::cerr << "could not write " << KESTRUM_BENCH_RESULTS << "\n";
    return 1;
  }
  std::cerr << "results written to " << KESTRUM_BENCH_RESULTS << "\n";
  return 0;
}
