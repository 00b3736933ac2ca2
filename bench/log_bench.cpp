// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Log benchmarks: the cost of one log line written to a pipe, as when standard
// error goes to a journal or a log collector, and of calls that are not written.
#include <benchmark/benchmark.h>

#include "bench/benchmarks.h"
#include "bench/stderr_pipe.h"
#include "logging/filter.h"
#include "logging/log.h"
#include "relay/registry.h"

namespace kestrum::bench {
namespace {

constexpr Ipv4 kClient{{203, 0, 113, 7}};

void line_to_pipe(benchmark::State& state) {
  const StderrToPipe pipe;
  if (!pipe.ok()) {
    state.SkipWithError("no pipe");
    return;
  }
  std::uint16_t port = 500;
  for (auto _ : state) {
    log(LogLevel::info, kTarget, "setting mapping: {}:{} (nat={})", kClient, port, 401);
    ++port;
  }
}

void rejected(benchmark::State& state) {
  std::uint16_t port = 500;
  for (auto _ : state) {
    log(LogLevel::debug, kTarget, "setting mapping: {}:{} (nat={})", kClient, port, 401);
    benchmark::ClobberMemory();  // the maximum level is read again on every call
    ++port;
  }
}

// A call that passes the maximum level but not the filter's message pattern,
// as with KESTRUM_LOG=info/unknown: the message is formatted, then searched.
// The same steps as the log call's, against a filter of this benchmark's own,
// since the installed one has no pattern.
void rejected_by_pattern(benchmark::State& state) {
  const LogFilter filter = build_filter(parse_filter_spec("info/unknown"));
  std::uint16_t port = 500;
  for (auto _ : state) {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), "setting mapping: {}:{} (nat={})", kClient, port,
                   401);
    benchmark::DoNotOptimize(
        admits(filter, LogLevel::info, kTarget, std::string_view(message.data(), message.size())));
    ++port;
  }
}

}  // namespace

void register_log_benchmarks() {
  for (auto* b : {benchmark::RegisterBenchmark("log/line_to_pipe", line_to_pipe),
                  benchmark::RegisterBenchmark("log/rejected", rejected),
                  benchmark::RegisterBenchmark("log/rejected_by_pattern", rejected_by_pattern)}) {
    b->Unit(benchmark::kNanosecond)->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);
  }
}

}  // namespace kestrum::bench
