// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A load generator for the relay's datagram protocol: many clients, each on
// its own loopback address, keep a window of datagrams outstanding against one
// server on 127.0.0.1 and check every reply. Sends and receives are batched
// (sendmmsg, recvmmsg), so that the server and not the generator sets the pace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::bench {

// What the clients send. Each client sends batches of `LoadConfig::batch`
// datagrams with one sendmmsg and starts its next batch when the last reply of
// the current one is in.
//   probe         1-byte probes, each byte a running counter; each echo must
//                 carry the byte expected next.
//   registration  registrations of the client's own port, the batch closed by
//                 one probe. Registrations get no reply: the server handles a
//                 socket's datagrams in order, so the echo of the closing probe
//                 confirms every registration before it. Registrations the
//                 server's socket dropped are read from the kernel's counter.
//   introduction  requests from client i for client i+1 (in a ring); the
//                 requester's reply must describe client i+1, and client i+1
//                 must receive one introduction describing client i per request.
enum class Workload : std::uint8_t { probe, registration, introduction };

[[nodiscard]] std::string_view name(Workload workload);

struct LoadConfig {
  std::uint16_t server_port = 14763;  // the server listens on 127.0.0.1 at this port
  Workload workload = Workload::probe;
  std::size_t clients = 500;  // each on its own address 127.0.x.y, x and y from 1 (IPv4)
  std::size_t batch = 8;      // datagrams per sendmmsg, and per client in flight; 2 or
                              // more for registrations

  // Datagrams sent and not yet confirmed, at most; kept below the 256 small
  // datagrams that a default-sized receive buffer of the server holds.
  std::size_t window = 192;
  std::chrono::milliseconds warmup{250};
  std::chrono::milliseconds duration{1000};
  pid_t server_pid = 0;  // when set, the server's CPU time is sampled over `duration`
  // Over IPv6: the server at [::1] and the clients all on [::1], each on a
  // port of its own (the machine has one IPv6 loopback address), with the
  // 20-byte requests and introductions of the relay's IPv6 socket.
  bool ipv6 = false;
};

struct LoadResult {
  std::string error;  // why the load could not run; everything else is then unset

  // Requests the server handled within `duration`, as confirmed by their
  // replies: probes echoed, registrations confirmed by their closing probe,
  // introduction requests answered (the two introductions counted as one).
  std::uint64_t requests = 0;
  double requests_per_second = 0;
  // Round trip from a batch's sendmmsg to each reply (for registrations, to
  // the closing probe's echo), over the replies received within `duration`.
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p99{0};
  // Replies whose content, length or source is not what was asked for, and
  // datagrams never answered (no reply within a second, or dropped by the
  // server's socket), over the whole run including set-up and warm-up.
  std::uint64_t wrong = 0;
  std::uint64_t lost = 0;
  double server_cpu = -1;  // the server's CPU time over wall time, when sampled
};

// Opens the clients, registers each with the server (unless the workload is
// probe), runs the workload for `warmup` and then `duration`, and waits at
// most a second for the replies still in flight. Bounded in time: it returns
// within set-up + warm-up + duration + 3 seconds.
[[nodiscard]] LoadResult run_load(const LoadConfig& config);

}  // namespace kestrum::bench
