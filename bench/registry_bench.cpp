// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Registry benchmarks: the cost per operation, of the expiry pass and of the
// memory per client, through the relay's own registry code, beside the floors
// they are held to: a chain of dependent random reads and a sequential read
// over as many bytes as the registry's table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/stderr_pipe.h"
#include "relay/registry.h"

namespace kestrum::bench {
namespace {

constexpr std::uint16_t kDeclaredPort = 4500;

// Address i. The addresses are scattered over the whole IPv4 space and
// distinct: the mixing function is a bijection of 32-bit words.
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

// Client i of a registry with `ports` clients per address: address i / ports,
// declared port kDeclaredPort + i % ports.
struct Client {
  Ipv4 ip;
  std::uint16_t port;
};
Client client(std::uint32_t i, std::uint32_t ports) {
  return {address(i / ports), static_cast<std::uint16_t>(kDeclaredPort + i % ports)};
}

// A registry without the default limits: as many clients behind one address
// as there are ports.
Connections unbounded() {
  return Connections(
      {.clients = kMaxClientsSetting, .clients_per_address = kMaxClientsPerAddressSetting});
}

// Registers clients 0 to n-1 at `now`, as the server loop passes it.
void fill(Connections& connections, std::size_t n, std::uint32_t ports = 1,
          Clock::time_point now = Clock::now()) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const Client c = client(i, ports);
    add_connection(connections, c.ip, c.port, nat_port(i), now);
  }
}

// A registry of n clients, built once and shared by the benchmarks that do
// not change which clients it holds.
struct Population {
  Connections connections;
  Clock::time_point built;           // not after any entry's time: a pass at it expires nothing
  std::vector<std::uint32_t> order;  // the clients, shuffled: requests come in no order
};

Population& population(std::size_t n, std::uint32_t ports) {
  static std::map<std::pair<std::size_t, std::uint32_t>, Population> built;
  auto [entry, fresh] = built.try_emplace({n, ports});
  Population& p = entry->second;
  if (fresh) {
    p.built = Clock::now();
    fill(p.connections, n, ports, p.built);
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

// Growth of resident memory while n clients are registered (`ports` behind
// each address), per client, and what is left of that growth once they have
// all expired.
void memory(benchmark::State& state, std::size_t n, std::uint32_t ports) {
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::size_t rss = resident_bytes();
    const std::size_t heap = heap_bytes();
    Connections connections = unbounded();
    fill(connections, n, ports);
    const std::size_t peak = resident_bytes();
    const auto per_client = [n](std::size_t after, std::size_t before) {
      return static_cast<double>(after - before) / static_cast<double>(n);
    };
    state.counters["rss_per_client"] = per_client(peak, rss);
    state.counters["heap_per_client"] = per_client(heap_bytes(), heap);
    flush_old_connections(connections, Clock::now() + std::chrono::hours(1));
    state.counters["rss_left_after_expiry"] =
        static_cast<double>(resident_bytes() - rss) / static_cast<double>(peak - rss);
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

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Each of n adds timed on its own, the table's growths among them (from
// 2^20 to 2^21 slots at 838,861 clients, for n = 10^6): the longest is the
// longest a registration keeps the loop from its socket. Wall time, and the
// longest in the thread's own CPU time, which other processes do not stretch.
void add_longest(benchmark::State& state, std::size_t n) {
  Connections connections;
  for (auto _ : state) {
    state.PauseTiming();
    connections = Connections();
    state.ResumeTiming();
    Clock::duration longest{};
    double longest_cpu_ms = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Client c = client(i, 1);
      const double cpu_start = thread_cpu_ms();
      const Clock::time_point start = Clock::now();
      connections.upsert(c.ip, c.port, nat_port(i), start);
      longest = std::max(longest, Clock::now() - start);
      longest_cpu_ms = std::max(longest_cpu_ms, thread_cpu_ms() - cpu_start);
    }
    state.counters["longest_add_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["longest_add_cpu_ms"] = longest_cpu_ms;
  }
}

// Every refresh at one instant: the server loop reads its clock once a batch.
void refresh(benchmark::State& state, std::size_t n, std::uint32_t ports) {
  Population& p = population(n, ports);
  const Clock::time_point now = Clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    const std::uint32_t i = p.order[next];
    const Client c = client(i, ports);
    add_connection(p.connections, c.ip, c.port, nat_port(i), now);
    if (++next == n) next = 0;
  }
}

// Each lookup waits for the one before, as in the relay, where a datagram's
// lookup does not overlap the next one's; independent lookups would overlap
// their cache misses and show a cost the relay never sees.
void lookup(benchmark::State& state, std::size_t n, std::uint32_t ports) {
  Population& p = population(n, ports);
  std::size_t next = 0;
  for (auto _ : state) {
    const Client c = client(p.order[next], ports);
    const Connection* found = find_target(p.connections, c.ip, c.port);
    next += 1 + (found->port ^ c.port);  // adds 1, after the entry has been read
    if (next >= n) next = 0;
  }
}

// The floor of a lookup: one dependent read at a random place in as many
// bytes as the table of `population(n, 1)` holds, each read's address taken
// from the one before (a single cycle through 16-byte cells, in random order).
void chase(benchmark::State& state, std::size_t n) {
  const std::size_t cells = population(n, 1).connections.table_bytes() / 16;
  struct Cell {
    std::uint64_t next;
    std::uint64_t padding;
  };
  std::vector<Cell> memory(cells);
  std::vector<std::uint64_t> order(cells);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (std::size_t k = 0; k < cells; ++k) memory[order[k]].next = order[(k + 1) % cells];
  std::uint64_t at = order[0];
  for (auto _ : state) {
    at = memory[at].next;
    benchmark::DoNotOptimize(at);
  }
}

// The floor of a pass: reading every byte of as large a table, in order.
void sequential_read(benchmark::State& state, std::size_t n) {
  std::vector<std::uint64_t> memory(population(n, 1).connections.table_bytes() / 8, 1);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint64_t word : memory) sum += word;
    benchmark::DoNotOptimize(sum);
  }
}

void expiry_none(benchmark::State& state, std::size_t n) {
  Population& p = population(n, 1);
  for (auto _ : state) flush_old_connections(p.connections, p.built);
  if (p.connections.client_count() != n) state.SkipWithError("entries expired");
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

// Runs a pass at `now` in slices as the server loop does, and records its
// longest slice in wall time (which counts what other processes take of the
// core meanwhile) and in the thread's own CPU time, and the slices' number.
void pass_in_slices(benchmark::State& state, Connections& connections, Clock::time_point now) {
  Clock::duration longest{};
  double longest_cpu_ms = 0;
  std::size_t slices = 0;
  connections.start_expiry(now);
  for (bool done = false; !done; ++slices) {
    const Clock::time_point start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    done = expire_slice(connections, start + kExpirySlice, &Clock::now);
    longest = std::max(longest, Clock::now() - start);
    longest_cpu_ms = std::max(longest_cpu_ms, thread_cpu_ms() - cpu_start);
  }
  state.counters["longest_slice_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["longest_slice_cpu_ms"] = longest_cpu_ms;
  state.counters["slices"] = static_cast<double>(slices);
}

// A pass in slices, as the server loop runs it, over 10^6 clients on 250,000
// addresses that all expire, with log lines on (written to a pipe): the
// longest slice is the longest the loop goes without reading its socket.
void expiry_slices(benchmark::State& state) {
  const StderrToPipe pipe;
  Connections connections;
  for (auto _ : state) {
    state.PauseTiming();
    connections = Connections();
    fill(connections, 1'000'000, 4);
    const Clock::time_point later = Clock::now() + std::chrono::hours(1);
    state.ResumeTiming();
    pass_in_slices(state, connections, later);
  }
  if (!connections.empty()) state.SkipWithError("entries left");
}

// 65,535 clients behind one address (declared ports 1 to 65,535), against
// as many on an address each. A lookup by NAT-mapped port needs ports that no
// client declares: it runs on half as many, declared ports 1 to 32,767 and
// NAT-mapped ports 32,768 to 65,534.
constexpr Ipv4 kCrowdAddress{{198, 51, 100, 7}};

struct Crowd {
  std::uint32_t size;  // 65,535 or 32,767
  bool crowded;        // all behind kCrowdAddress, or each on an address of its own

  struct Member {
    Ipv4 ip;
    std::uint16_t port;
    std::uint16_t nat_port;
  };
  // Member k, 1 to size; the NAT-mapped ports are a permutation of theirs.
  [[nodiscard]] Member member(std::uint32_t k) const {
    const auto nat =
        static_cast<std::uint16_t>((k * 7919u) % size + 1 + (size == 65'535 ? 0 : size));
    if (crowded) return {kCrowdAddress, static_cast<std::uint16_t>(k), nat};
    return {address(k), kDeclaredPort, nat};
  }

  void fill(Connections& connections, Clock::time_point now) const {
    for (std::uint32_t k = 1; k <= size; ++k) {
      const Member m = member(k);
      add_connection(connections, m.ip, m.port, m.nat_port, now);
    }
  }
};

void crowd_add(benchmark::State& state, Crowd crowd) {
  Connections connections = unbounded();
  const Clock::time_point now = Clock::now();
  for (auto _ : state) {
    crowd.fill(connections, now);
    state.PauseTiming();
    connections = unbounded();
    state.ResumeTiming();
  }
  state.counters["ops"] = crowd.size;
}

enum class CrowdOperation { refresh, lookup_port, lookup_nat };

// `operation` on the members in a shuffled order; lookups one after another.
void crowd_operation(benchmark::State& state, Crowd crowd, CrowdOperation operation) {
  Connections connections = unbounded();
  const Clock::time_point now = Clock::now();
  crowd.fill(connections, now);
  std::vector<std::uint32_t> order(crowd.size);
  std::iota(order.begin(), order.end(), 1u);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::size_t next = 0;
  for (auto _ : state) {
    const Crowd::Member m = crowd.member(order[next]);
    std::size_t step = 1;
    if (operation == CrowdOperation::refresh) {
      add_connection(connections, m.ip, m.port, m.nat_port, now);
    } else {
      const Connection* found = find_target(
          connections, m.ip, operation == CrowdOperation::lookup_port ? m.port : m.nat_port);
      step += found->nat_port ^ m.nat_port;  // 0, after the entry has been read
    }
    next += step;
    if (next >= order.size()) next = 0;
  }
}

// 30,000 addresses that an unkeyed hash, the address word itself, would put
// into one slot of any power-of-two table of up to 65,536 slots: multiples of
// 65,536. Against the same number of scattered addresses, refreshes in random
// order.
constexpr std::uint32_t kCollisionClients = 30'000;

std::vector<Ipv4> collision_population(bool colliding) {
  std::vector<Ipv4> ips;
  for (std::uint32_t i = 0; i < kCollisionClients; ++i) ips.push_back(address(i));
  if (!colliding) return ips;
  for (std::uint32_t k = 1; k <= kCollisionClients; ++k) {
    const std::uint32_t word = k << 16;  // below 2^32 for any count under 65,536
    std::memcpy(ips[k - 1].octets.data(), &word, sizeof word);
  }
  return ips;
}

void collision_refresh(benchmark::State& state, bool colliding) {
  std::vector<Ipv4> ips = collision_population(colliding);
  Connections connections;
  const Clock::time_point now = Clock::now();
  for (const Ipv4& ip : ips) add_connection(connections, ip, kDeclaredPort, kDeclaredPort, now);
  std::shuffle(ips.begin(), ips.end(), std::mt19937(11));
  std::size_t next = 0;
  for (auto _ : state) {
    add_connection(connections, ips[next], kDeclaredPort, kDeclaredPort, now);
    if (++next == ips.size()) next = 0;
  }
}

// 65,534 clients behind one address in 32,767 classes of two that share a
// NAT-mapped port: the two members of a class at opposite ends of the list
// (positions c and 65,533 - c), the worst arrangement for finding the next
// of a class, or side by side (2c and 2c + 1), the ordinary one.
struct Pairs {
  static constexpr std::uint32_t kSize = 65'534;
  bool opposite;

  [[nodiscard]] std::uint32_t pair_of(std::uint32_t k) const {
    return opposite ? std::min(k, kSize - 1 - k) : k / 2;
  }
  // The member of pair c that stands first in the list.
  [[nodiscard]] std::uint32_t first_of(std::uint32_t c) const { return opposite ? c : 2 * c; }
  [[nodiscard]] static std::uint16_t port(std::uint32_t k) {
    return static_cast<std::uint16_t>(k + 1);
  }
  [[nodiscard]] std::uint16_t nat_port(std::uint32_t k) const {
    return static_cast<std::uint16_t>(20'000 + pair_of(k));
  }
  // A NAT-mapped port of pair c's own, which no other member has: 0 to
  // 19,999 and 52,767 up, beside the pairs' 20,000 to 52,766.
  [[nodiscard]] static std::uint16_t parking_port(std::uint32_t c) {
    return static_cast<std::uint16_t>(c < 20'000 ? c : 52'767 + (c - 20'000));
  }
  // Member k stamped `now`, but for member `stale_k` stamped well before.
  void fill(Connections& connections, Clock::time_point now, std::uint32_t stale_k = kSize) const {
    for (std::uint32_t k = 0; k < kSize; ++k) {
      add_connection(connections, kCrowdAddress, port(k), nat_port(k),
                     k == stale_k ? now - std::chrono::hours(1) : now);
    }
  }
};

// The first member of a pair, in shuffled order, takes a NAT-mapped port of
// its own, and back again on its next turn: every update makes the pair's
// other member the first of its class, or the first member first again.
void pairs_update(benchmark::State& state, Pairs pairs) {
  Connections connections = unbounded();
  const Clock::time_point now = Clock::now();
  pairs.fill(connections, now);
  std::vector<std::uint32_t> order(Pairs::kSize / 2);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<bool> away(order.size());
  std::size_t next = 0;
  for (auto _ : state) {
    const std::uint32_t c = order[next];
    const std::uint32_t k = pairs.first_of(c);
    const auto nat = away[c] ? pairs.nat_port(k) : Pairs::parking_port(c);
    away[c] = !away[c];
    add_connection(connections, kCrowdAddress, Pairs::port(k), nat, now);
    if (++next == order.size()) next = 0;
  }
}

// A whole pass over the group with one stale entry, its first, which every
// other entry then moves up to fill.
void pairs_expiry(benchmark::State& state, Pairs pairs) {
  const Clock::time_point now = Clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    Connections connections = unbounded();
    pairs.fill(connections, now, 0);
    state.ResumeTiming();
    flush_old_connections(connections, now);
    state.PauseTiming();
    const bool one_expired = connections.client_count() == Pairs::kSize - 1;
    connections = Connections();
    state.ResumeTiming();
    if (!one_expired) {
      state.SkipWithError("not one expired");
      break;
    }
  }
}

// The same pass in slices, as the server loop runs it: the longest slice
// (wall and CPU time) is the longest the loop goes without its socket.
void pairs_expiry_slices(benchmark::State& state, Pairs pairs) {
  const Clock::time_point now = Clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    Connections connections = unbounded();
    pairs.fill(connections, now, 0);
    state.ResumeTiming();
    pass_in_slices(state, connections, now);
  }
}

// A pass that expires nothing over a table that held 10^6 clients, all
// expired (the pass that expired them shrank it), against one over a fresh
// table: what an idle relay spends after a flood and what it spends anyway.
void idle_pass(benchmark::State& state, bool after_flood) {
  Connections connections;
  const Clock::time_point now = Clock::now();
  if (after_flood) {
    fill(connections, 1'000'000, 1, now);
    flush_old_connections(connections, now + std::chrono::hours(1));
  }
  for (auto _ : state) flush_old_connections(connections, now);
  state.counters["table_bytes"] = static_cast<double>(connections.table_bytes());
}

}  // namespace

// The IPv6 registry at 10^6 clients, one per address: each address in a /64
// of its own with an interface identifier of its own, as hosts of different
// networks have, scattered by the same bijection.
Ipv6 address6(std::uint32_t i) {
  Ipv6 ip{0x20, 0x01, 0x0d, 0xb8};
  std::memcpy(ip.data() + 4, address(i).octets.data(), 4);
  std::memcpy(ip.data() + 12, address(~i).octets.data(), 4);
  return ip;
}

// Clients 0 to n-1, `ports` behind each address, as `fill` registers them.
void fill6(Connections6& connections, std::size_t n, Clock::time_point now = Clock::now(),
           std::uint32_t ports = 1) {
  for (std::uint32_t i = 0; i < n; ++i) {
    add_connection(connections, address6(i / ports),
                   static_cast<std::uint16_t>(kDeclaredPort + i % ports), nat_port(i), now);
  }
}

struct Population6 {
  Connections6 connections;
  Clock::time_point built;
  std::vector<std::uint32_t> order;
};

Population6& population6(std::size_t n) {
  static std::map<std::size_t, Population6> built;
  auto [entry, fresh] = built.try_emplace(n);
  Population6& p = entry->second;
  if (fresh) {
    p.built = Clock::now();
    fill6(p.connections, n, p.built);
    p.order.resize(n);
    std::iota(p.order.begin(), p.order.end(), 0u);
    std::shuffle(p.order.begin(), p.order.end(), std::mt19937(42));
  }
  return p;
}

void memory6(benchmark::State& state, std::size_t n, std::uint32_t ports) {
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::size_t rss = resident_bytes();
    Connections6 connections(
        {.clients = kMaxClientsSetting, .clients_per_address = kMaxClientsPerAddressSetting});
    fill6(connections, n, Clock::now(), ports);
    state.counters["rss_per_client"] =
        static_cast<double>(resident_bytes() - rss) / static_cast<double>(n);
  }
}

void add6(benchmark::State& state, std::size_t n) {
  Connections6 connections;
  for (auto _ : state) {
    fill6(connections, n);
    state.PauseTiming();
    connections = Connections6();
    state.ResumeTiming();
  }
  state.counters["ops"] = static_cast<double>(n);
}

void refresh6(benchmark::State& state, std::size_t n) {
  Population6& p = population6(n);
  const Clock::time_point now = Clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    const std::uint32_t i = p.order[next];
    add_connection(p.connections, address6(i), kDeclaredPort, nat_port(i), now);
    if (++next == n) next = 0;
  }
}

// Dependent, as `lookup` is.
void lookup6(benchmark::State& state, std::size_t n) {
  Population6& p = population6(n);
  std::size_t next = 0;
  for (auto _ : state) {
    const Connection6* found = find_target(p.connections, address6(p.order[next]), kDeclaredPort);
    next += 1 + (found->port ^ kDeclaredPort);
    if (next >= n) next = 0;
  }
}

void expiry_none6(benchmark::State& state, std::size_t n) {
  Population6& p = population6(n);
  for (auto _ : state) flush_old_connections(p.connections, p.built);
  if (p.connections.client_count() != n) state.SkipWithError("entries expired");
}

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
    RegisterBenchmark(("registry/memory/" + size).c_str(), memory, n, 1)->Iterations(1);
  }
  // Groups of the default most clients behind one address, and the smallest
  // groups, which cost the most a client.
  RegisterBenchmark("registry/memory_groups/1000000", memory, 1'000'000,
                    static_cast<std::uint32_t>(kDefaultRegistryLimits.clients_per_address))
      ->Iterations(1);
  RegisterBenchmark("registry/memory_groups9/1000000", memory, 1'000'000,
                    static_cast<std::uint32_t>(Connections::kInlineClients + 1))
      ->Iterations(1);
  for (const std::size_t n : kSizes) {
    const std::string size = std::to_string(n);
    RegisterBenchmark(("registry/add/" + size).c_str(), add, n)
        ->Unit(benchmark::kNanosecond)
        ->Iterations(heavy_iterations(n))
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    per_operation(RegisterBenchmark(("registry/refresh/" + size).c_str(), refresh, n, 1));
    per_operation(RegisterBenchmark(("registry/lookup/" + size).c_str(), lookup, n, 1));
    per_operation(RegisterBenchmark(("registry/chase/" + size).c_str(), chase, n));
    RegisterBenchmark(("registry/expiry_none/" + size).c_str(), expiry_none, n)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    RegisterBenchmark(("registry/sequential_read/" + size).c_str(), sequential_read, n)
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
  RegisterBenchmark("registry/add_longest/1000000", add_longest, 1'000'000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  per_operation(RegisterBenchmark("registry/refresh4/1000000", refresh, 1'000'000, 4));
  // The IPv6 registry, at 10^6 clients.
  RegisterBenchmark("registry/memory6/1000000", memory6, 1'000'000, 1)->Iterations(1);
  RegisterBenchmark("registry/memory6_groups9/1000000", memory6, 1'000'000,
                    static_cast<std::uint32_t>(Connections6::kInlineClients + 1))
      ->Iterations(1);
  RegisterBenchmark("registry/add6/1000000", add6, 1'000'000)
      ->Unit(benchmark::kNanosecond)
      ->Iterations(heavy_iterations(1'000'000))
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  per_operation(RegisterBenchmark("registry/refresh6/1000000", refresh6, 1'000'000));
  per_operation(RegisterBenchmark("registry/lookup6/1000000", lookup6, 1'000'000));
  RegisterBenchmark("registry/expiry_none6/1000000", expiry_none6, 1'000'000)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.2)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  per_operation(RegisterBenchmark("registry/lookup4/1000000", lookup, 1'000'000, 4));

  per_operation(
      RegisterBenchmark("registry/collisions30000/refresh_colliding", collision_refresh, true));
  per_operation(
      RegisterBenchmark("registry/collisions30000/refresh_random", collision_refresh, false));

  for (const auto& [opposite, name] :
       {std::pair{true, "pairs65534_opposite"}, std::pair{false, "pairs65534_adjacent"}}) {
    const std::string prefix = std::string("registry/") + name + "/";
    per_operation(RegisterBenchmark((prefix + "update").c_str(), pairs_update, Pairs{opposite}));
    RegisterBenchmark((prefix + "expiry").c_str(), pairs_expiry, Pairs{opposite})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    RegisterBenchmark((prefix + "expiry_slices").c_str(), pairs_expiry_slices, Pairs{opposite})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }
  for (const auto& [after_flood, name] :
       {std::pair{true, "idle_pass/after_flood"}, std::pair{false, "idle_pass/fresh"}}) {
    RegisterBenchmark((std::string("registry/") + name).c_str(), idle_pass, after_flood)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }

  for (const auto& [crowded, name] :
       {std::pair{true, "ports65535"}, std::pair{false, "addresses65535"}}) {
    const std::string prefix = std::string("registry/") + name + "/";
    const Crowd full{.size = 65'535, .crowded = crowded};
    RegisterBenchmark((prefix + "add").c_str(), crowd_add, full)
        ->Unit(benchmark::kNanosecond)
        ->Iterations(20)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    per_operation(RegisterBenchmark((prefix + "refresh").c_str(), crowd_operation, full,
                                    CrowdOperation::refresh));
    per_operation(RegisterBenchmark((prefix + "lookup_port").c_str(), crowd_operation, full,
                                    CrowdOperation::lookup_port));
    per_operation(RegisterBenchmark((prefix + "lookup_nat").c_str(), crowd_operation,
                                    Crowd{.size = 32'767, .crowded = crowded},
                                    CrowdOperation::lookup_nat));
  }
}

void register_registry_log_benchmarks() {
  benchmark::RegisterBenchmark("log/registry_expiry_slices", expiry_slices)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
}

}  // namespace kestrum::bench
