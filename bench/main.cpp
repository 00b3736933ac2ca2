// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The benchmark driver behind `make bench`: runs the relay and the reference
// loop under the same loads, alternately and several times, then the registry
// and log benchmarks, and prints one markdown table of medians on standard
// output. Progress goes to standard error.
//
// Usage: kestrum_bench [--rounds N] [--seconds S]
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
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/load.h"
#include "logging/logger.h"
#include "relay/budget.h"
#include "relay/udp_socket.h"

namespace kestrum::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::array kWorkloads = {Workload::probe, Workload::registration, Workload::introduction};

// The load rows run the relay without its per-endpoint budget: each of their
// 500 clients sends thousands of datagrams a second, far over it. The budget's
// own rows spread the load over kBudgetClients endpoints, each well within
// the default, and run the relay with it and without.
constexpr const char* kLoadBudget = "off";
constexpr std::size_t kBudgetClients = 5000;
constexpr std::array kBudgetWorkloads = {Workload::probe, Workload::introduction};

struct Options {
  int rounds = 5;
  double seconds = 1.0;  // measured per workload and server in each round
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
    } else {
      return std::nullopt;
    }
  }
  if (options.rounds < 1 || options.rounds > 50 || options.seconds <= 0 || options.seconds > 30) {
    return std::nullopt;
  }
  return options;
}

// A server process with its standard streams on /dev/null, killed by its pid
// and reaped on destruction.
class Server {
 public:
  // `budget` is the KESTRUM_BUDGET it runs with (null leaves it unset); `env`
  // ("NAME=value") is added to the environment the server starts with.
  explicit Server(std::vector<std::string> argv, const char* budget = kLoadBudget,
                  std::vector<std::string> env = {}) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      budget != nullptr ? ::setenv("KESTRUM_BUDGET", budget, 1) : ::unsetenv("KESTRUM_BUDGET");
      for (std::string& e : env) ::putenv(e.data());
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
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
};

enum Side : std::size_t { kRelay, kReference };
constexpr std::array<std::string_view, 2> kSideNames = {"relay", "reference"};

// Two distinct UDP ports that were free a moment ago.
std::array<std::uint16_t, 2> free_ports() {
  std::array<UdpSocket, 2> probes;
  std::array<std::uint16_t, 2> ports{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (probes[i].bind(0) == 0) ports[i] = probes[i].local_port();
  }
  return ports;
}

std::vector<std::string> command(Side side, std::uint16_t port) {
  if (side == kRelay) return {KESTRUM_BINARY, "-p", std::to_string(port)};
  return {KESTRUM_REFERENCE_BINARY, std::to_string(port)};
}

// Results by side and workload, one per round.
using Samples = std::array<std::array<std::vector<LoadResult>, kWorkloads.size()>, 2>;

// Runs every round; false when a server could not be started or a load not run.
bool run_rounds(const Options& options, Samples& samples) {
  for (int round = 0; round < options.rounds; ++round) {
    // Both servers run for the round, each idle while the other is loaded, so
    // that the two samples of a workload are taken back to back. The relay
    // starts afresh every round, with an empty registry.
    const std::array<std::uint16_t, 2> ports = free_ports();
    const std::array<Server, 2> servers = {Server(command(kRelay, ports[kRelay])),
                                           Server(command(kReference, ports[kReference]))};
    for (const Side side : {kRelay, kReference}) {
      if (!servers[side].serving(ports[side])) {
        std::cerr << kSideNames[side] << " did not start serving on port " << ports[side] << "\n";
        return false;
      }
    }
    // Which side goes first alternates, so that a drift in the machine's load
    // favours neither.
    const std::array<Side, 2> order =
        round % 2 == 0 ? std::array{kRelay, kReference} : std::array{kReference, kRelay};
    for (std::size_t w = 0; w < kWorkloads.size(); ++w) {
      for (const Side side : order) {
        LoadConfig config{.server_port = ports[side], .workload = kWorkloads[w]};
        config.duration = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
        config.server_pid = servers[side].pid();
        LoadResult result = run_load(config);
        if (!result.error.empty()) {
          std::cerr << kSideNames[side] << " " << name(kWorkloads[w]) << ": " << result.error
                    << "\n";
          return false;
        }
        std::cerr << fmt::format(
            "round {}/{} {:9} {:12} {:8.0f} req/s  p50 {:7.1f} us  p99 {:7.1f} us  "
            "server CPU {:4.2f}  wrong {} lost {}\n",
            round + 1, options.rounds, kSideNames[side], name(kWorkloads[w]),
            result.requests_per_second, static_cast<double>(result.p50.count()) / 1e3,
            static_cast<double>(result.p99.count()) / 1e3, result.server_cpu, result.wrong,
            result.lost);
        samples[side][w].push_back(std::move(result));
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
        const Server server(command(kRelay, port), on ? nullptr : "off");
        if (!server.serving(port)) {
          std::cerr << "relay did not start serving on port " << port << "\n";
          return false;
        }
        LoadConfig config{.server_port = port, .workload = kBudgetWorkloads[w]};
        config.clients = kBudgetClients;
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

// A free TCP port on 127.0.0.1, for a metrics listener.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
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
  static bool scrape(std::uint16_t port) {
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

  std::uint64_t scrapes_ = 0;
  std::jthread thread_;
};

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
};

bool run_metrics_rounds(const Options& options, MetricsSamples& samples) {
  for (int round = 0; round < options.rounds; ++round) {
    const std::array<std::uint16_t, 2> ports = free_ports();
    const std::uint16_t metrics_port = free_tcp_port();
    const std::array<Server, 2> servers = {
        Server(command(kRelay, ports[0]), kLoadBudget,
               {fmt::format("KESTRUM_METRICS=127.0.0.1:{}", metrics_port)}),
        Server(command(kRelay, ports[1]))};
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
  std::string measurement, relay, reference, ratio, target, met;
};

void add_load_rows(const Samples& samples, std::vector<Row>& rows) {
  for (std::size_t w = 0; w < kWorkloads.size(); ++w) {
    const auto& relay = samples[kRelay][w];
    const auto& reference = samples[kReference][w];
    // Each ratio is taken round by round, relay against the reference run next
    // to it, and the median of those is shown.
    const auto column = [](const std::vector<LoadResult>& runs, auto field) {
      std::vector<double> values;
      for (const LoadResult& r : runs) values.push_back(field(r));
      return median(values);
    };
    const auto paired = [&](auto field) {
      std::vector<double> ratios;
      for (std::size_t r = 0; r < relay.size() && r < reference.size(); ++r) {
        ratios.push_back(field(relay[r]) / field(reference[r]));
      }
      return median(ratios);
    };
    const auto throughput = [](const LoadResult& r) { return r.requests_per_second; };
    const auto cpu = [](const LoadResult& r) { return r.server_cpu * 1e6 / r.requests_per_second; };
    const auto p50 = [](const LoadResult& r) { return static_cast<double>(r.p50.count()) / 1e3; };
    const auto p99 = [](const LoadResult& r) { return static_cast<double>(r.p99.count()) / 1e3; };
    const std::string_view workload = name(kWorkloads[w]);
    const double ratio = paired(throughput);
    rows.push_back({fmt::format("{}: requests/s", workload), number(column(relay, throughput)),
                    number(column(reference, throughput)), fmt::format("{:.2f}", ratio),
                    "≥ 0.9 × reference", std::string(verdict(ratio >= 0.9))});
    const auto busy = [](const LoadResult& r) { return r.server_cpu * 100; };
    const auto cpu_cell = [&](const std::vector<LoadResult>& runs) {
      return fmt::format("{} (busy {:.0f} %)", number(column(runs, cpu)), column(runs, busy));
    };
    rows.push_back({fmt::format("{}: server CPU per request, µs (share of a core)", workload),
                    cpu_cell(relay), cpu_cell(reference), fmt::format("{:.2f}", paired(cpu)), "",
                    ""});
    rows.push_back({fmt::format("{}: round trip p50 / p99, µs", workload),
                    number(column(relay, p50)) + " / " + number(column(relay, p99)),
                    number(column(reference, p50)) + " / " + number(column(reference, p99)),
                    fmt::format("{:.2f} / {:.2f}", paired(p50), paired(p99)), "", ""});
  }
  std::array<std::string, 2> faults;
  bool clean = true;
  for (const Side side : {kRelay, kReference}) {
    std::uint64_t wrong = 0, lost = 0;
    for (const auto& runs : samples[side]) {
      for (const LoadResult& r : runs) {
        wrong += r.wrong;
        lost += r.lost;
      }
    }
    faults[side] = fmt::format("{} / {}", wrong, lost);
    clean = clean && wrong == 0 && lost == 0;
  }
  rows.push_back({"replies wrong / requests lost, all runs", faults[kRelay], faults[kReference], "",
                  "0 / 0", std::string(verdict(clean))});
}

void add_budget_rows(const BudgetSamples& samples, std::vector<Row>& rows) {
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
    rows.push_back({fmt::format("{}, {} endpoints: requests/s with the default budget / without; "
                                "requests lost",
                                name(kBudgetWorkloads[w]), kBudgetClients),
                    fmt::format("{} / {}; {}", number(median(with)), number(median(without)), lost),
                    "", fmt::format("with/without: {:.3f}", ratio), "≥ 0.98, none lost",
                    std::string(verdict(ratio >= 0.98 && lost == 0))});
  }
}

void add_metrics_rows(const MetricsSamples& samples, std::vector<Row>& rows) {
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
  rows.push_back({fmt::format("probe, relay with metrics on ({} scrapes, every 100 ms) / off "
                              "(Reference column): requests/s",
                              samples.scrapes),
                  number(on_rate), number(off_rate), fmt::format("{:.3f}", ratio),
                  "≥ 0.98 × metrics off",
                  std::string(verdict(ratio >= 0.98 && samples.scrapes > 0))});
  const auto [on_cpu, off_cpu, cpu_ratio] =
      paired([](const LoadResult& r) { return r.server_cpu * 1e6 / r.requests_per_second; });
  rows.push_back({"probe, metrics on / off: server CPU per request, µs (all threads)",
                  number(on_cpu), number(off_cpu), fmt::format("{:.3f}", cpu_ratio), "", ""});
}

void add_registry_rows(const Collector& results, std::vector<Row>& rows) {
  const std::array<std::string, 3> sizes = {"10000", "100000", "1000000"};
  const auto series = [&](const std::string& family, double scale) {
    std::vector<std::string> cells;
    for (const std::string& size : sizes) {
      const auto s = results.seconds("registry/" + family + "/" + size);
      cells.push_back(s ? number(*s * scale) : "?");
    }
    return fmt::format("{}", fmt::join(cells, " / "));
  };
  const auto at = [&](const std::string& name) { return results.seconds(name).value_or(0); };
  const auto counter = [&](const std::string& name, const std::string& which, double missing) {
    return results.counter(name, which).value_or(missing);
  };
  const std::string per_size = "10⁴ / 10⁵ / 10⁶ clients";

  // Refresh and lookup against the chain of dependent reads over as many
  // bytes: one cache miss per operation is the floor.
  const double chase = at("registry/chase/1000000");
  rows.push_back({"dependent random read over the table's bytes, ns, " + per_size,
                  series("chase", 1e9), "", "", "", ""});
  rows.push_back({"registry add, ns/op, " + per_size, series("add", 1e9), "", "", "", ""});
  const double longest_add = counter("registry/add_longest/1000000", "longest_add_ms", 1e9);
  rows.push_back(
      {"registry add, longest single one of 10⁶, the table's growths among them, ms (longest "
       "in its CPU time)",
       fmt::format("{} ({})", number(longest_add),
                   number(counter("registry/add_longest/1000000", "longest_add_cpu_ms", 0))),
       "", "", "≤ 5 ms", std::string(verdict(longest_add <= 5))});
  for (const std::string family : {"refresh", "lookup"}) {
    const double ratio = at("registry/" + family + "/1000000") / chase;
    rows.push_back({"registry " + family + ", ns/op, " + per_size, series(family, 1e9), "",
                    fmt::format("10⁶ / read: {:.2f}", ratio), "≤ 1.5 × dependent read at 10⁶",
                    std::string(verdict(ratio <= 1.5))});
    const double ratio4 = at("registry/" + family + "4/1000000") / chase;
    rows.push_back({"registry " + family + ", ns/op, 10⁶ clients on 250,000 addresses × 4 ports",
                    number(at("registry/" + family + "4/1000000") * 1e9), "",
                    fmt::format("/ read: {:.2f}", ratio4), "≤ 1.5 × dependent read at 10⁶",
                    std::string(verdict(ratio4 <= 1.5))});
  }

  const double none = at("registry/expiry_none/1000000");
  const double read = at("registry/sequential_read/1000000");
  rows.push_back({"sequential read of the table's bytes, ms, " + per_size,
                  series("sequential_read", 1e3), "", "", "", ""});
  rows.push_back({"expiry pass, nothing expires, ms, " + per_size, series("expiry_none", 1e3), "",
                  fmt::format("10⁶ / read: {:.2f}", none / read), "≤ 3 × sequential read at 10⁶",
                  std::string(verdict(none <= 3 * read))});
  rows.push_back(
      {"expiry pass, all expire, ms, " + per_size, series("expiry_all", 1e3), "", "", "", ""});
  const double slice = counter("log/registry_expiry_slices", "longest_slice_ms", 1e9);
  rows.push_back(
      {"expiry pass in slices, all of 10⁶ clients on 250,000 addresses expire, log "
       "lines to a pipe: longest slice, ms (its CPU time; slices; whole pass, ms)",
       fmt::format("{} ({}; {:.0f}; {})", number(slice),
                   number(counter("log/registry_expiry_slices", "longest_slice_cpu_ms", 0)),
                   counter("log/registry_expiry_slices", "slices", 0),
                   number(at("log/registry_expiry_slices") * 1e3)),
       "", "", "≤ 5 ms", std::string(verdict(slice <= 5))});

  std::vector<std::string> rss, heap, left;
  for (const std::string& size : sizes) {
    const std::string name = "registry/memory/" + size;
    rss.push_back(number(counter(name, "rss_per_client", 0)));
    heap.push_back(number(counter(name, "heap_per_client", 0)));
    left.push_back(fmt::format("{:.0f} %", 100 * counter(name, "rss_left_after_expiry", 1)));
  }
  const double rss_at_million = counter("registry/memory/1000000", "rss_per_client", 1e9);
  rows.push_back({"resident memory, B/client, " + per_size,
                  fmt::format("{} (heap {})", fmt::join(rss, " / "), fmt::join(heap, " / ")), "",
                  "", "≤ 40 at 10⁶ clients on 10⁶ addresses",
                  std::string(verdict(rss_at_million <= 40))});
  const double left_at_million = counter("registry/memory/1000000", "rss_left_after_expiry", 1);
  rows.push_back({"resident memory left once all have expired, share of the growth, " + per_size,
                  fmt::format("{}", fmt::join(left, " / ")), "", "", "≤ 25 % at 10⁶",
                  std::string(verdict(left_at_million <= 0.25))});

  // 65,535 clients behind one address against 65,535 addresses with one each.
  for (const char* op : {"add", "refresh", "lookup_port", "lookup_nat"}) {
    const double crowded = at(std::string("registry/ports65535/") + op);
    const double spread = at(std::string("registry/addresses65535/") + op);
    const double ratio = crowded / spread;
    rows.push_back(
        {fmt::format("65,535 ports on one address (one each on 65,535 addresses), "
                     "ns/op: {}{}",
                     op, std::string_view(op) == "lookup_nat" ? " (32,767 clients)" : ""),
         fmt::format("{} ({})", number(crowded * 1e9), number(spread * 1e9)), "",
         fmt::format("{:.2f}", ratio), "≤ 2 × one per address", std::string(verdict(ratio <= 2))});
  }
  const double colliding = at("registry/collisions30000/refresh_colliding");
  const double scattered = at("registry/collisions30000/refresh_random");
  rows.push_back(
      {"registry refresh, 30,000 addresses colliding under an unkeyed hash / random, "
       "ns/op",
       number(colliding * 1e9) + " / " + number(scattered * 1e9), "",
       fmt::format("colliding/random: {:.2f}", colliding / scattered), "≤ 1.5",
       std::string(verdict(colliding <= 1.5 * scattered))});
  rows.push_back({"log line composed and written to a pipe, ns",
                  number(at("log/line_to_pipe") * 1e9), "", "", "", ""});
  rows.push_back({"log call rejected by the maximum level, ns", number(at("log/rejected") * 1e9),
                  "", "", "", ""});
  rows.push_back({"log call rejected by a message pattern (formatted, then searched), ns",
                  number(at("log/rejected_by_pattern") * 1e9), "", "", "", ""});
}

void print_table(const Options& options, const std::vector<Row>& rows) {
  fmt::print(
      "kestrum benchmarks: medians over {} rounds of {:g} s per workload; ratios are "
      "relay/reference, round by round; load rows with KESTRUM_BUDGET={}, budget rows with "
      "the default ({}/{}) and off; registry rows with logging not configured\n\n",
      options.rounds, options.seconds, kLoadBudget, kDefaultBudget.rate, kDefaultBudget.burst);
  fmt::print("| Measurement | Relay | Reference | Relay/Reference | Target | Met |\n");
  fmt::print("|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    fmt::print("| {} | {} | {} | {} | {} | {} |\n", row.measurement, row.relay,
               row.reference.empty() ? "—" : row.reference, row.ratio.empty() ? "—" : row.ratio,
               row.target.empty() ? "—" : row.target, row.met.empty() ? "—" : row.met);
  }
}

}  // namespace
}  // namespace kestrum::bench

int main(int argc, char** argv) {
  using namespace kestrum::bench;
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: kestrum_bench [--rounds 1..50] [--seconds 0..30]\n";
    return 2;
  }
  // The relay and the log benchmarks run with logging's defaults: the filter
  // "info", no colour.
  for (const char* name : {"KESTRUM_LOG", "KESTRUM_LOG_STYLE", "CLICOLOR_FORCE"}) ::unsetenv(name);
  int no_flags = 1;
  benchmark::Initialize(&no_flags, argv);

  Samples samples;
  if (!run_rounds(*options, samples)) return 1;
  BudgetSamples budget_samples;
  if (!run_budget_rounds(*options, budget_samples)) return 1;
  MetricsSamples metrics;
  if (!run_metrics_rounds(*options, metrics)) return 1;

  Collector results;
  register_registry_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&results, "^registry/");
  kestrum::configure_logging();
  register_log_benchmarks();
  register_registry_log_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&results, "^log/");
  benchmark::Shutdown();

  std::vector<Row> rows;
  add_load_rows(samples, rows);
  add_budget_rows(budget_samples, rows);
  add_metrics_rows(metrics, rows);
  add_registry_rows(results, rows);
  print_table(*options, rows);
  return 0;
}
