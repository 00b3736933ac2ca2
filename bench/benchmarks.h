// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The in-process benchmarks, registered with Google Benchmark on request so
// that the driver decides what runs when. Every benchmark is named
// "registry/..." or "log/..." and reports its time per iteration; a counter
// "ops" gives the operations one iteration performs when it is not one.
#pragma once

namespace kestrum::bench {

// The registry through `add_connection`, `find_target` and
// `flush_old_connections` at 10^4, 10^5 and 10^6 clients (one per address,
// and four per address at 10^6), a chain of dependent reads and a sequential
// read over as many bytes as its table, 65,535 declared ports behind one
// address against as many addresses, and refreshes of 30,000 addresses chosen
// to collide under an unkeyed hash against random ones. To run with logging
// not configured: the registry's log calls then stop at the maximum level
// (off).
void register_registry_benchmarks();

// An expiry pass in slices, as the server loop runs it, over 10^6 clients on
// 250,000 addresses that all expire, log lines written to a pipe. To run
// after `configure_logging`.
void register_registry_log_benchmarks();

// One log line composed and written to a pipe, a log call that the maximum
// level rejects and one that the message pattern rejects. To run after
// `configure_logging` with its default filter.
void register_log_benchmarks();

}  // namespace kestrum::bench
