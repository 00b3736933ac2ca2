// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Registry benchmarks: the cost per operation, of the expiry pass and of the
// memory per client, through the relay's own registry code.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/benchmarks.h"
#include "relay/registry.h"

namespace kestrum::bench {
namespace {

constexpr std::uint16_t kDeclaredPort = 4500;

// Client i's public address. The addresses are scattered over the whole IPv4
// space and distinct: the mixing function is a bijection of 32-bit words.
Ipv4 address(std::uint32_t i) {
  std::uint32_t x = i * 0x9E3779B1u;
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  Ipv4 ip;
  std::memcpy(ip.octets.data(), &x, sizeof x);
  return ip;
}

std::uint16_t nat_port(std::uint32_t i) { return static_cast<std::uint16_t>(20000 + i % 40000); }

// Registers clients 0 to n-1, one per address.
void fill(Connections& connections, std::size_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    add_connection(connections, address(i), kDeclaredPort, nat_port(i));
  }
}

// A registry of n clients, built once and shared by the benchmarks that do
// not change which clients it holds.
struct Population {
  Connections connections;
  Clock::time_point built;           // not after any entry's time: a pass at it expires nothing
  std::vector<std::uint32_t> order;  // the clients, shuffled: requests come in no order
};

Population& population(std::size_t n) {
  static std::map<std::size_t, Population> built;
  auto [entry, fresh] = built.try_emplace(n);
  Population& p = entry->second;
  if (fresh) {
    p.built = Clock::now();
    fill(p.connections, n);
    p.order.resize(n);
    std::iota(p.order.begin(), p.order.end(), 0u);
    std::shuffle(p.order.begin(), p.order.end(), std::mt19937(42));
  }
  return p;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes the allocator has handed out, its own per-block overhead included.
std::size_t heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

void memory(benchmark::State& state, std::size_t n) {
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::size_t rss = resident_bytes();
    const std::size_t heap = heap_bytes();
    Connections connections;
    fill(connections, n);
    const auto per_client = [n](std::size_t after, std::size_t before) {
      return static_cast<double>(after - before) / static_cast<double>(n);
    };
    state.counters["rss_per_client"] = per_client(resident_bytes(), rss);
    state.counters["heap_per_client"] = per_client(heap_bytes(), heap);
    state.PauseTiming();
    connections = Connections();
    state.ResumeTiming();
  }
}

void add(benchmark::State& state, std::size_t n) {
  Connections connections;
  for (auto _ : state) {
    fill(connections, n);
    state.PauseTiming();
    connections = Connections();
    state.ResumeTiming();
  }
  state.counters["ops"] = static_cast<double>(n);
}

void refresh(benchmark::State& state, std::size_t n) {
  Population& p = population(n);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::uint32_t i = p.order[next];
    add_connection(p.connections, address(i), kDeclaredPort, nat_port(i));
    if (++next == n) next = 0;
  }
}

// Each lookup waits for the one before, as in the relay, where a datagram's
// lookup does not overlap the next one's; independent lookups would overlap
// their cache misses and show a cost the relay never sees. (A refresh waits
// anyway: it reads the clock.)
void lookup(benchmark::State& state, std::size_t n) {
  Population& p = population(n);
  std::size_t next = 0;
  for (auto _ : state) {
    const Connection* found = find_target(p.connections, address(p.order[next]), kDeclaredPort);
    next += 1 + (found->port ^ kDeclaredPort);  // adds 1, after the entry has been read
    if (next >= n) next = 0;
  }
}

void expiry_none(benchmark::State& state, std::size_t n) {
  Population& p = population(n);
  for (auto _ : state) flush_old_connections(p.connections, p.built);
  if (p.connections.size() != n) state.SkipWithError("entries expired");
}

void expiry_all(benchmark::State& state, std::size_t n) {
  Connections connections;
  for (auto _ : state) {
    state.PauseTiming();
    connections = Connections();
    fill(connections, n);
    const Clock::time_point later = Clock::now() + std::chrono::hours(1);
    state.ResumeTiming();
    flush_old_connections(connections, later);
  }
  if (!connections.empty()) state.SkipWithError("entries left");
}

// A thousand clients behind one address: declared ports 1 to 1000, NAT-mapped
// ports 30001 to 31000. Lists are scanned from the front, so these costs grow
// with the number of clients behind the address.
constexpr std::uint16_t kSharedClients = 1000;
constexpr Ipv4 kSharedAddress{{198, 51, 100, 7}};

void fill_shared(Connections& connections) {
  for (std::uint16_t k = 1; k <= kSharedClients; ++k) {
    add_connection(connections, kSharedAddress, k, static_cast<std::uint16_t>(30000 + k));
  }
}

// The declared ports 1 to 1000, shuffled.
std::vector<std::uint16_t> shared_order() {
  std::vector<std::uint16_t> order(kSharedClients);
  std::iota(order.begin(), order.end(), std::uint16_t{1});
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  return order;
}

void shared_add(benchmark::State& state) {
  Connections connections;
  for (auto _ : state) {
    fill_shared(connections);
    state.PauseTiming();
    connections = Connections();
    state.ResumeTiming();
  }
  state.counters["ops"] = kSharedClients;
}

// One operation on the shared address's client with the given declared port.
using SharedOperation = void (*)(Connections& connections, std::uint16_t port);

// `operation` on the shared address's clients in a shuffled order.
void shared(benchmark::State& state, SharedOperation operation) {
  Connections connections;
  fill_shared(connections);
  const std::vector<std::uint16_t> order = shared_order();
  std::size_t next = 0;
  for (auto _ : state) {
    operation(connections, order[next]);
    if (++next == order.size()) next = 0;
  }
}

// 30,000 addresses that an unkeyed hash, the address word itself, would put
// into one bucket: multiples of the bucket count of a registry that size.
// Against the same number of scattered addresses, refreshes in random order.
constexpr std::uint32_t kCollisionClients = 30'000;

std::vector<Ipv4> collision_population(bool colliding) {
  std::vector<Ipv4> ips;
  for (std::uint32_t i = 0; i < kCollisionClients; ++i) ips.push_back(address(i));
  if (!colliding) return ips;
  Connections sized;
  for (const Ipv4& ip : ips) sized[ip];
  const auto buckets = static_cast<std::uint32_t>(sized.bucket_count());
  for (std::uint32_t k = 1; k <= kCollisionClients; ++k) {
    const std::uint32_t word = k * buckets;  // below 2^32 for any count under 143,000
    std::memcpy(ips[k - 1].octets.data(), &word, sizeof word);
  }
  return ips;
}

void collision_refresh(benchmark::State& state, bool colliding) {
  std::vector<Ipv4> ips = collision_population(colliding);
  Connections connections;
  for (const Ipv4& ip : ips) add_connection(connections, ip, kDeclaredPort, kDeclaredPort);
  std::shuffle(ips.begin(), ips.end(), std::mt19937(11));
  std::size_t next = 0;
  for (auto _ : state) {
    add_connection(connections, ips[next], kDeclaredPort, kDeclaredPort);
    if (++next == ips.size()) next = 0;
  }
}

}  // namespace

void register_registry_benchmarks() {
  using benchmark::RegisterBenchmark;
  constexpr std::size_t kSizes[] = {10'000, 100'000, 1'000'000};
  // Passes and builds take long at 10^6; their iteration counts bound the run.
  const auto heavy_iterations = [](std::size_t n) -> benchmark::IterationCount {
    return n >= 1'000'000 ? 3 : n >= 100'000 ? 10 : 50;
  };
  const auto per_operation = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kNanosecond)->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);
  };

  for (const std::size_t n : kSizes) {
    const std::string size = std::to_string(n);
    RegisterBenchmark(("registry/memory/" + size).c_str(), memory, n)->Iterations(1);
  }
  for (const std::size_t n : kSizes) {
    const std::string size = std::to_string(n);
    RegisterBenchmark(("registry/add/" + size).c_str(), add, n)
        ->Unit(benchmark::kNanosecond)
        ->Iterations(heavy_iterations(n))
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    per_operation(RegisterBenchmark(("registry/refresh/" + size).c_str(), refresh, n));
    per_operation(RegisterBenchmark(("registry/lookup/" + size).c_str(), lookup, n));
    RegisterBenchmark(("registry/expiry_none/" + size).c_str(), expiry_none, n)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    RegisterBenchmark(("registry/expiry_all/" + size).c_str(), expiry_all, n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(heavy_iterations(n))
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }

  per_operation(
      RegisterBenchmark("registry/collisions30000/refresh_colliding", collision_refresh, true));
  per_operation(
      RegisterBenchmark("registry/collisions30000/refresh_random", collision_refresh, false));

  RegisterBenchmark("registry/ports1000/add", shared_add)
      ->Unit(benchmark::kNanosecond)
      ->Iterations(200)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  per_operation(RegisterBenchmark(
      "registry/ports1000/refresh", shared, SharedOperation{[](Connections& c, std::uint16_t port) {
        add_connection(c, kSharedAddress, port, static_cast<std::uint16_t>(30000 + port));
      }}));
  per_operation(RegisterBenchmark("registry/ports1000/lookup_port", shared,
                                  SharedOperation{[](Connections& c, std::uint16_t port) {
                                    benchmark::DoNotOptimize(find_target(c, kSharedAddress, port));
                                  }}));
  per_operation(RegisterBenchmark("registry/ports1000/lookup_nat", shared,
                                  SharedOperation{[](Connections& c, std::uint16_t port) {
                                    benchmark::DoNotOptimize(
                                        find_target(c, kSharedAddress,
                                                    static_cast<std::uint16_t>(30000 + port)));
                                  }}));
}

}  // namespace kestrum::bench
