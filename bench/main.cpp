// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The benchmark driver behind `make bench`: runs the relay and the two
// reference loops (one datagram at a time, and batched) under the same loads,
// in turn and several times, then the registry and log benchmarks, prints one
// markdown table of medians on standard output and writes the same results
// as JSON to KESTRUM_BENCH_RESULTS (build/bench/results.json). Progress goes
// to standard error.
//
// Usage: kestrum_bench [--rounds N] [--seconds S]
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
#include <vector>

#include "bench/benchmarks.h"
#include "bench/load.h"
#include "logging/logger.h"
#include "relay/udp_socket.h"

namespace kestrum::bench {
namespace {

using namespace std::chrono_literals;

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

// A server process with its standard streams on /dev/null, or its standard
// error on a pipe that a thread of the bench drains, as a log reader would;
// killed by its pid and reaped on destruction.
class Server {
 public:
  Server(std::vector<std::string> argv, bool drain_stderr) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    if (drain_stderr && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (drain_stderr) ::dup2(pipe_ends[1], 2);
      ::execv(args[0], args.data());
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
    if (probes[i].bind(0) == 0) ports[i] = probes[i].local_port();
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

Json compared(Json m, Side reference, double reference_value, double ratio) {
  m["reference"] = kSideNames[reference];
  m["reference_value"] = reference_value;
  m["ratio"] = ratio;
  return m;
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

void add_registry_rows(const Collector& results, std::vector<Row>& rows, Json& json) {
  const std::array<std::string, 3> sizes = {"10000", "100000", "1000000"};
  const auto at = [&](const std::string& name) { return results.seconds(name).value_or(0); };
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
  const auto growth = [&](const std::string& family) {
    return at("registry/" + family + "/1000000") / at("registry/" + family + "/10000");
  };
  const auto row = [&](std::string measurement, std::string relay, std::string ratio = "",
                       std::string target = "", std::optional<bool> met = {}) {
    rows.push_back({.measurement = std::move(measurement),
                    .relay = std::move(relay),
                    .ratio = std::move(ratio),
                    .target = std::move(target),
                    .met = met ? std::string(verdict(*met)) : ""});
  };
  const std::string per_size = "10⁴ / 10⁵ / 10⁶ clients";

  row("registry add, ns/op, " + per_size, series("add", 1e9, "ns/op"));
  for (const std::string family : {"refresh", "lookup"}) {
    const std::string cells = series(family, 1e9, "ns/op");
    const double g = growth(family);
    json.push_back(
        judged(measured("registry/" + family + ": 10^6 / 10^4", g, "ratio"), "<= 2", g <= 2));
    row("registry " + family + ", ns/op, " + per_size, cells, fmt::format("10⁶/10⁴: {:.2f}", g),
        "independent of addresses: 10⁶ ≤ 2 × 10⁴", g <= 2);
  }
  for (const auto& [family, label] :
       {std::pair{"expiry_none", "nothing expires"}, std::pair{"expiry_all", "all expire"}}) {
    const std::string cells = series(family, 1e3, "ms");
    const double ms = at(std::string("registry/") + family + "/1000000") * 1e3;
    json.push_back(
        judged(measured(std::string("registry/") + family + "/1000000: under 50 ms", ms, "ms"),
               "< 50", ms < 50));
    row(fmt::format("expiry pass, {}, ms, {}", label, per_size), cells, "", "< 50 ms at 10⁶",
        ms < 50);
  }
  std::vector<std::string> rss, heap;
  for (const std::string& size : sizes) {
    const std::string name = "registry/memory/" + size;
    const double rss_bytes = results.counter(name, "rss_per_client").value_or(0);
    const double heap_bytes = results.counter(name, "heap_per_client").value_or(0);
    rss.push_back(number(rss_bytes));
    heap.push_back(number(heap_bytes));
    json.push_back(measured(name + ": resident", rss_bytes, "B/client"));
    json.push_back(measured(name + ": heap", heap_bytes, "B/client"));
  }
  const double rss_at_million =
      results.counter("registry/memory/1000000", "rss_per_client").value_or(1e9);
  json.push_back(
      judged(measured("registry/memory/1000000: resident, at most 64", rss_at_million, "B/client"),
             "<= 64", rss_at_million <= 64));
  row("resident memory, B/client, " + per_size,
      fmt::format("{} (heap {})", fmt::join(rss, " / "), fmt::join(heap, " / ")), "",
      "≤ 64 at 10⁶ clients on 10⁶ addresses", rss_at_million <= 64);
  std::vector<std::string> shared;
  for (const char* op : {"add", "refresh", "lookup_port", "lookup_nat"}) {
    const std::string name = std::string("registry/ports1000/") + op;
    shared.push_back(number(at(name) * 1e9));
    json.push_back(measured(name, at(name) * 1e9, "ns/op"));
  }
  row("1000 ports on one address, ns/op: add / refresh / lookup by port / by NAT port",
      fmt::format("{}", fmt::join(shared, " / ")));
  for (const auto& [name, label] :
       {std::pair{"log/line_to_pipe", "log line composed and written to a pipe, ns"},
        std::pair{"log/rejected", "log call rejected by the maximum level, ns"},
        std::pair{"log/rejected_by_pattern",
                  "log call rejected by a message pattern (formatted, then searched), ns"}}) {
    json.push_back(measured(name, at(name) * 1e9, "ns"));
    row(label, number(at(name) * 1e9));
  }
}

void print_table(const Options& options, const std::vector<Row>& rows) {
  fmt::print(
      "kestrum benchmarks: medians over {} rounds of {:g} s per load; ratios are relay/reference "
      "(one datagram at a time) and relay/batched reference (recvmmsg and sendmmsg, 64), round "
      "by round; registry rows with logging not configured\n\n",
      options.rounds, options.seconds);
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

  Collector results;
  register_registry_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&results, "^registry/");
  kestrum::configure_logging();
  register_log_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&results, "^log/");
  benchmark::Shutdown();

  std::vector<Row> rows;
  Json json = Json::array();
  add_load_rows(samples, rows, json);
  add_registry_rows(results, rows, json);
  print_table(*options, rows);
  if (!write_results(json)) {
    std::cerr << "could not write " << KESTRUM_BENCH_RESULTS << "\n";
    return 1;
  }
  std::cerr << "results written to " << KESTRUM_BENCH_RESULTS << "\n";
  return 0;
}
