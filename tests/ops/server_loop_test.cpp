// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/server_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/ipv6.h"
#include "logging/logger.h"
#include "support/capture.h"
#include "support/loopback.h"
#include "support/stepping_clock.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

using TestClock = ::kestrum::testing::SteppingClock;

constexpr Clock::time_point kStart = Clock::time_point{} + 1000s;

// The test's clock at `kStart`, standing still.
struct ResetClock {
  ResetClock() {
    TestClock::now = kStart;
    TestClock::step = {};
  }
};

// Log lines held for the life of the fixture, as the relay holds them.
struct HoldLines {
  HoldLines() { hold_log_lines(true); }
  ~HoldLines() { hold_log_lines(false); }
};

// A relay socket on 127.0.0.1 served by a loop on the test's clock, with a
// notifier and an address reader that record what the loop asks of them.
class ServerLoopTest : public ::testing::Test {
 protected:
  ServerLoopTest() {
    ::kestrum::testing::ensure_logging();
    EXPECT_EQ(relay.bind(0, INADDR_LOOPBACK).code, 0);
    EXPECT_EQ(relay.report_destinations().code, 0);
    state.own.port = relay.local_port();
    EXPECT_EQ(client.bind(0, 0x7F000002).code, 0);
    notifier.ready(kStart, state.counters);
    notified.clear();
  }

  // Sends `data` from the client to the relay; loopback delivers it at once.
  void send(const Bytes& data) {
    (void)client.send_to(std::as_bytes(std::span(data)),
                         to_sockaddr({{127, 0, 0, 1}}, relay.local_port()));
  }

  // Runs a turn at `at` and returns its log lines.
  Lines turn_at(Clock::time_point at, OsError expected = {}) {
    TestClock::now = at;
    StderrCapture capture;
    EXPECT_EQ(loop.turn(), expected);
    return log_lines(capture.take());
  }

  // `count` clients on addresses of their own, last seen at `time`.
  void fill(std::size_t count, Clock::time_point time) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = 0x0A000000u + i;
      const Ipv4 ip{
          {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}};
      (void)state.connections.upsert(ip, 500, 600, time);
    }
    state.counters.clients.set(state.connections.client_count());
    state.counters.addresses.set(state.connections.address_count());
  }

  std::chrono::microseconds receive_timeout() const {
    timeval tv{};
    socklen_t size = sizeof tv;
    EXPECT_EQ(::getsockopt(relay.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &size), 0);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  }

  // First, so that the loop below starts its schedules at `kStart`.
  ResetClock reset_clock;
  UdpSocket relay;
  UdpSocket client;
  RelayState state{.own = {}, .connections = {}, .budget = Budget(std::nullopt), .counters = {}};
  std::vector<std::string> notified;
  Notifier notifier{[this](std::string_view m) {
                      notified.emplace_back(m);
                      return true;
                    },
                    Clock::duration{}, kStart};
  std::vector<Ipv4> interfaces{{{192, 0, 2, 1}}};
  int address_reads = 0;
  bool addresses_readable = true;
  ServerLoop loop{relay, state, notifier,
                  [this]() -> std::optional<std::vector<Ipv4>> {
                    ++address_reads;
                    if (!addresses_readable) return std::nullopt;
                    return interfaces;
                  },
                  &TestClock::read};
  // Holding, as the relay does: a turn's lines go out together.
  HoldLines hold;
};

// A pass is due only when strictly more than 15 s have passed since the last
// one ended (at first, since the loop started); it then clears what is older
// than 15 s at its start, and the gauges show what is left.
TEST_F(ServerLoopTest, ExpiryPassComesAfterFifteenSecondsAndSetsTheGauges) {
  send({0x01, 0xF4});
  EXPECT_EQ(turn_at(kStart), Lines{"INFO  kestrum] setting mapping: 127.0.0.2:500 (nat=" +
                                   std::to_string(client.local_port()) + ")"});
  EXPECT_EQ(state.counters.clients.get(), 1u);

  EXPECT_EQ(turn_at(kStart + kExpiryTimeout), Lines{});
  EXPECT_EQ(state.counters.expiry_passes.get(), 0u);
  EXPECT_EQ(state.connections.client_count(), 1u);

  EXPECT_EQ(turn_at(kStart + kExpiryTimeout + 1ns),
            Lines{"INFO  kestrum] clearing mapping: 127.0.0.2 (all ports)"});
  EXPECT_EQ(state.counters.expiry_passes.get(), 1u);
  EXPECT_EQ(state.counters.clients.get(), 0u);
  EXPECT_EQ(state.counters.addresses.get(), 0u);
}

// A client that registers just after the loop starts is younger than 15 s
// at the first pass and kept; the second, due 15 s after the first ended,
// clears it: an idle client goes between 15 and about 30 seconds after its
// registration.
TEST_F(ServerLoopTest, IdleClientIsClearedBetweenFifteenAndThirtySecondsAfterItsRegistration) {
  const Clock::time_point registered = kStart + 100ms;
  send({0x01, 0xF4});
  EXPECT_EQ(turn_at(registered), Lines{"INFO  kestrum] setting mapping: 127.0.0.2:500 (nat=" +
                                       std::to_string(client.local_port()) + ")"});

  const Clock::time_point first = kStart + kExpiryTimeout + 1ms;
  EXPECT_EQ(turn_at(first), Lines{});
  EXPECT_EQ(state.counters.expiry_passes.get(), 1u);
  EXPECT_EQ(state.counters.clients.get(), 1u);
  EXPECT_EQ(turn_at(registered + kExpiryTimeout + 1ms), Lines{});  // old enough, no pass due
  EXPECT_EQ(turn_at(first + kExpiryTimeout), Lines{});
  EXPECT_EQ(state.counters.expiry_passes.get(), 1u);
  EXPECT_EQ(state.connections.client_count(), 1u);

  const Clock::time_point second = first + kExpiryTimeout + 1ns;
  EXPECT_LT(second - registered, 2 * kExpiryTimeout);
  EXPECT_EQ(turn_at(second), Lines{"INFO  kestrum] clearing mapping: 127.0.0.2 (all ports)"});
  EXPECT_EQ(state.counters.expiry_passes.get(), 2u);
  EXPECT_EQ(state.counters.clients.get(), 0u);
}

// The next pass is due 15 s after the end of the last, not after its start:
// passes never run back to back.
TEST_F(ServerLoopTest, NextPassIsDueFifteenSecondsAfterTheLastEnded) {
  fill(5000, kStart);
  TestClock::step = 100us;  // each reading of the clock, a step of the pass
  const Clock::time_point due = kStart + kExpiryTimeout + 1ns;
  TestClock::now = due;
  for (int turns = 0; state.counters.expiry_passes.get() == 0; ++turns) {
    ASSERT_LT(turns, 1000) << "the pass never ended";
    (void)turn_at(TestClock::now);
  }
  const Clock::time_point ended = TestClock::now;
  EXPECT_GT(ended, due);  // the pass took time of its own
  (void)turn_at(ended + 1s);
  (void)turn_at(due + kExpiryTimeout + 1ms);  // 15 s after the start, not the end
  EXPECT_EQ(state.counters.expiry_passes.get(), 1u);
  while (state.counters.expiry_passes.get() == 1) {
    ASSERT_LT(TestClock::now, ended + kExpiryTimeout + 1s);
    (void)turn_at(TestClock::now + 1ms);
  }
  EXPECT_GT(TestClock::now, ended + kExpiryTimeout);
}

// A pass in slices completes while datagrams keep arriving: a slice is taken
// whenever `kExpirySlice` has passed since the last, not only when the socket
// is found empty.
TEST_F(ServerLoopTest, PassCompletesUnderASteadyStreamOfDatagrams) {
  fill(20'000, kStart);
  TestClock::step = 500us;
  TestClock::now = kStart + kExpiryTimeout + 1ns;
  int turns = 0;
  for (; state.counters.expiry_passes.get() == 0; ++turns) {
    ASSERT_LT(turns, 5000) << "the pass never ended while datagrams kept coming";
    send({std::uint8_t(turns)});  // a probe before every turn: the socket is never empty
    (void)turn_at(TestClock::now);
  }
  EXPECT_GT(turns, 1);  // it took several slices
  EXPECT_EQ(state.connections.client_count(), 0u);
  EXPECT_EQ(state.counters.probes.get(), static_cast<std::uint64_t>(turns));
}

// While datagrams keep coming, no turn keeps the socket unread for longer
// than a slice and the clock readings around it, and between two slices the
// loop serves datagrams for a slice's time: a probe that arrives during a
// pass waits well under a millisecond, whatever the table's size. The turn's
// readings of the clock other than the slice's steps: its start, the slice's
// end and the batch's.
TEST_F(ServerLoopTest, NoTurnOfAPassKeepsTheSocketUnreadForLongerThanASlice) {
  static_assert(kExpirySlice <= 500us);
  fill(50'000, kStart);
  TestClock::step = 1us;  // each step of 64 slots reads the clock once
  TestClock::now = kStart + kExpiryTimeout + 1ns;
  Clock::duration longest{};
  Clock::time_point last_slice_end{};
  Clock::duration shortest_gap = Clock::duration::max();
  int turns = 0;
  for (; state.counters.expiry_passes.get() == 0; ++turns) {
    ASSERT_LT(turns, 100'000) << "the pass never ended while datagrams kept coming";
    send({std::uint8_t(turns)});  // the socket is never empty
    const Clock::time_point start = TestClock::now;
    const std::size_t clients = state.connections.client_count();
    (void)turn_at(start);
    const Clock::duration took = TestClock::now - start;
    longest = std::max(longest, took);
    if (took > 10us) {  // a slice was taken
      if (last_slice_end != Clock::time_point{}) {
        shortest_gap = std::min(shortest_gap, start - last_slice_end);
      }
      last_slice_end = TestClock::now;
    } else {
      EXPECT_EQ(state.connections.client_count(), clients);
    }
    TestClock::now += 10us;  // the next datagram's arrival
  }
  EXPECT_GT(turns, 2);
  EXPECT_LE(longest, kExpirySlice + 4 * TestClock::step);
  EXPECT_GE(shortest_gap, kExpirySlice - 10us);
  EXPECT_EQ(state.connections.client_count(), 0u);
}

// The gauge keeps the longest pass: a shorter one after it changes nothing,
// a longer one replaces it. A pass's time is its slices' time alone.
TEST_F(ServerLoopTest, LongestPassGaugeKeepsTheLongest) {
  const auto run_pass = [&](std::size_t clients) {
    const std::uint64_t passes = state.counters.expiry_passes.get();
    fill(clients, TestClock::now);
    TestClock::now += kExpiryTimeout + 1ms;
    while (state.counters.expiry_passes.get() == passes) (void)turn_at(TestClock::now);
    return state.counters.longest_expiry_pass_ns.get();
  };
  TestClock::step = 10us;
  const std::uint64_t first = run_pass(3000);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(run_pass(0), first);
  EXPECT_EQ(run_pass(10), first);
  const std::uint64_t longest = run_pass(30'000);
  EXPECT_GT(longest, first);

  // The same pass again, on the same clock, takes the same time: the gauge
  // then holds that time, not a sum with what it held.
  state.counters.longest_expiry_pass_ns.set(1);
  EXPECT_EQ(run_pass(30'000), longest);
}

// What the budget dropped is reported once, at the end of the next pass.
TEST_F(ServerLoopTest, ExpiryPassReportsTheBudgetsDrops) {
  state.budget = Budget(BudgetSetting{.rate = 1, .burst = 2});
  for (int i = 0; i < 3; ++i) send({0x01});  // the third probe and two echoes are over
  (void)turn_at(kStart);
  EXPECT_EQ(turn_at(kStart + kExpiryTimeout + 1ms),
            Lines{"WARN  kestrum] datagrams dropped over the per-endpoint budget: 2"});
  EXPECT_EQ(turn_at(kStart + 2 * kExpiryTimeout + 2ms), Lines{});
}

// The interfaces' addresses are read again once more than 15 s have passed
// since the last reading, once; an unreadable list leaves the old one.
TEST_F(ServerLoopTest, InterfaceAddressesAreReadAgainEveryFifteenSeconds) {
  (void)turn_at(kStart + 1s);
  (void)turn_at(kStart + kAddressRefresh);
  EXPECT_EQ(address_reads, 0);
  EXPECT_TRUE(state.own.interfaces.empty());

  (void)turn_at(kStart + kAddressRefresh + 1ms);
  EXPECT_EQ(address_reads, 1);
  EXPECT_EQ(state.own.interfaces, interfaces);
  (void)turn_at(kStart + kAddressRefresh + 2ms);
  (void)turn_at(kStart + 2 * kAddressRefresh);
  EXPECT_EQ(address_reads, 1);

  addresses_readable = false;
  (void)turn_at(kStart + 2 * kAddressRefresh + 2ms);
  EXPECT_EQ(address_reads, 2);
  EXPECT_EQ(state.own.interfaces, interfaces);
}

// The loop waits up to 100 ms for a datagram, and only 100 µs between two
// slices of a pass (which the kernel rounds up to its tick, at most 10 ms),
// and long again once the pass is over (it sets the timeout only when it
// changes).
TEST_F(ServerLoopTest, WaitsLongWhenIdleAndBrieflyDuringAPass) {
  (void)turn_at(kStart);
  EXPECT_EQ(receive_timeout(), kReceiveTimeout);
  fill(50'000, kStart);
  TestClock::step = 1ms;
  (void)turn_at(kStart + kExpiryTimeout + 1ms);
  ASSERT_TRUE(state.connections.expiring());
  EXPECT_GE(receive_timeout(), kExpiryPoll);
  EXPECT_LE(receive_timeout(), 10ms);
  (void)turn_at(TestClock::now);
  EXPECT_LE(receive_timeout(), 10ms);
  TestClock::step = {};  // the clock stands still: the next slice ends the pass
  (void)turn_at(TestClock::now);
  ASSERT_FALSE(state.connections.expiring());
  EXPECT_EQ(receive_timeout(), kReceiveTimeout);
}

// The status goes to the notifier once a second, on the loop's clock.
TEST_F(ServerLoopTest, TellsTheNotifierWhatIsDue) {
  (void)turn_at(kStart + 999ms);
  EXPECT_TRUE(notified.empty());
  send({0x01, 0xF4});
  (void)turn_at(kStart + 1s);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_TRUE(notified[0].starts_with("STATUS=clients: 0, addresses: 0")) << notified[0];
  (void)turn_at(kStart + 1500ms);
  EXPECT_EQ(notified.size(), 1u);
  (void)turn_at(kStart + 2s);
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_TRUE(notified[1].starts_with("STATUS=clients: 1, addresses: 1")) << notified[1];
}

// Descriptor 2 as a UDP socket that sends what is written to it to `to`,
// until destruction. Loopback delivers a datagram as it is sent, so what
// arrives at `to` shows in what order the log lines and the replies left.
class StderrToUdp {
 public:
  explicit StderrToUdp(const UdpSocket& to) : saved_(::dup(2)) {
    EXPECT_EQ(socket_.bind(0, INADDR_LOOPBACK).code, 0);
    const sockaddr_in address = to_sockaddr({{127, 0, 0, 2}}, to.local_port());
    EXPECT_EQ(::connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ::dup2(socket_.fd(), 2);
  }
  ~StderrToUdp() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToUdp(const StderrToUdp&) = delete;
  StderrToUdp& operator=(const StderrToUdp&) = delete;
  [[nodiscard]] std::uint16_t port() const { return socket_.local_port(); }

 private:
  int saved_;
  UdpSocket socket_;
};

// Every log line of a turn is written before any of its replies leaves: a
// reader of the log never sees an answer before the line about its request.
TEST_F(ServerLoopTest, TurnWritesItsLinesBeforeItSendsItsReplies) {
  send({0x01, 0xF4});  // a new client: a line
  send({0x2A});        // a probe: a reply, in the same batch
  {
    StderrToUdp to_client(client);
    TestClock::now = kStart;
    ASSERT_EQ(loop.turn(), OsError{});
    ASSERT_EQ(loop.received(), 2u);
    // Sent to the client from the capture socket, or from the relay.
    std::vector<std::pair<std::uint16_t, std::string>> arrived;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    for (ssize_t n; (n = ::recvfrom(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &size)) >= 0;
         size = sizeof from) {
      arrived.emplace_back(ntohs(from.sin_port), std::string(buffer, static_cast<std::size_t>(n)));
    }
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[0].first, to_client.port());
    EXPECT_NE(arrived[0].second.find("setting mapping: 127.0.0.2:500"), std::string::npos);
    EXPECT_EQ(arrived[1], (std::pair<std::uint16_t, std::string>{relay.local_port(), "\x2A"}));
  }
}

// A reply the socket refuses (here, to the broadcast address, without
// SO_BROADCAST) is counted and skipped; the turn's other replies still go.
TEST_F(ServerLoopTest, RefusedRepliesAreCounted) {
  (void)state.connections.upsert({{255, 255, 255, 255}}, 700, 801, kStart);
  send({0x01, 0xF4, 255, 255, 255, 255, 0x02, 0xBC});  // a request for it
  send({0x2A});
  (void)turn_at(kStart);
  ASSERT_EQ(loop.received(), 2u);
  EXPECT_EQ(loop.replies().size(), 3u);  // the pair of introductions and the echo
  EXPECT_EQ(state.counters.send_failures.get(), 1u);
  Bytes buffer(64);
  EXPECT_EQ(::recv(client.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT), 8);
  EXPECT_EQ(::recv(client.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT), 1);
}

// A receive that cannot go on ends the loop with its error, after the turn's
// log lines are out; an idle receive is no error.
TEST_F(ServerLoopTest, AFatalReceiveIsReturnedAfterTheTurnsLines) {
  EXPECT_EQ(turn_at(kStart), Lines{});  // the timeout: idle

  // A datagram sent from the relay's socket to a closed port: its ICMP
  // error is the socket's next receive result.
  UdpSocket closed;
  ASSERT_EQ(closed.bind(0, INADDR_LOOPBACK).code, 0);
  const sockaddr_in to = to_sockaddr({{127, 0, 0, 1}}, closed.local_port());
  closed = UdpSocket();
  ASSERT_EQ(::connect(relay.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(relay.fd(), "x", 1, 0), 1);

  fill(1, kStart);
  EXPECT_EQ(turn_at(kStart + kExpiryTimeout + 1s, OsError{ECONNREFUSED}),
            Lines{"INFO  kestrum] clearing mapping: 10.0.0.0 (all ports)"});
}

// The relay's socket as the relay binds it, to 0.0.0.0, asked at 127.0.0.5
// by a client whose socket is connected there: a turn's echo leaves from
// 127.0.0.5, or the client would never see it.
TEST_F(ServerLoopTest, ATurnAnswersFromTheAddressItWasAskedAt) {
  ASSERT_EQ(relay.bind(0).code, 0);  // in place of the fixture's socket on 127.0.0.1
  ASSERT_EQ(relay.report_destinations().code, 0);
  state.own.port = relay.local_port();
  const sockaddr_in to = to_sockaddr({{127, 0, 0, 5}}, relay.local_port());
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(client.fd(), "\x2a", 1, 0), 1);
  EXPECT_EQ(turn_at(kStart), Lines{});
  char echo = 0;
  EXPECT_EQ(::recv(client.fd(), &echo, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(echo, '\x2a');
}

// The relay's two sockets at one port, IPv4 on 127.0.0.1 and IPv6 on [::1],
// served by one loop on the test's clock, with a client on each. Skips where
// the machine has no IPv6 loopback.
class ServerLoopIpv6Test : public ::testing::Test {
 protected:
  ServerLoopIpv6Test() {
    ::kestrum::testing::ensure_logging();
    if (!::kestrum::testing::has_ipv6_loopback()) return;
    EXPECT_EQ(relay.bind(0, INADDR_LOOPBACK).code, 0);
    EXPECT_EQ(relay.report_destinations().code, 0);
    EXPECT_EQ(relay6.bind6(relay.local_port(), in6addr_loopback).code, 0);
    EXPECT_EQ(relay6.report_destinations6().code, 0);
    state.own.port = relay.local_port();
    EXPECT_EQ(client.bind(0, 0x7F000002).code, 0);
    loop.emplace(
        relay, state, notifier, [] { return std::optional(std::vector<Ipv4>{}); }, &TestClock::read,
        ServerLoop::SocketCalls{}, &relay6,
        [this]() -> std::optional<std::vector<Ipv6>> {
          ++address6_reads;
          return interfaces6;
        });
  }

  void SetUp() override {
    if (!loop) GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  }

  void send(const Bytes& data) {
    (void)client.send_to(std::as_bytes(std::span(data)),
                         to_sockaddr({{127, 0, 0, 1}}, relay.local_port()));
  }
  void send6(const Bytes& data) { client6.send(data, relay.local_port()); }

  Lines turn_at(Clock::time_point at, OsError expected = {}) {
    TestClock::now = at;
    StderrCapture capture;
    EXPECT_EQ(loop->turn(), expected);
    return log_lines(capture.take());
  }

  ResetClock reset_clock;
  UdpSocket relay;
  UdpSocket relay6;
  UdpSocket client;
  ::kestrum::testing::UdpClient6 client6;
  RelayState state{.own = {}, .connections = {}, .budget = Budget(std::nullopt), .counters = {}};
  Notifier notifier{[](std::string_view) { return true; }, Clock::duration{}, kStart};
  std::vector<Ipv6> interfaces6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  int address6_reads = 0;
  std::optional<ServerLoop> loop;
  HoldLines hold;
};

// While both sockets have datagrams queued, the turns take a batch from each
// in turn, whichever came first: a flood on one socket delays the other's
// datagrams by one batch at most. Once one is drained, every turn serves
// the other.
TEST_F(ServerLoopIpv6Test, TurnsAlternateBetweenTheSocketsWhileBothHaveDatagrams) {
  // Two full batches on IPv4, three on IPv6: fewer than the kernel's
  // default receive buffer holds (256).
  constexpr std::size_t kBatches = 2;
  constexpr std::size_t kBatches6 = 3;
  for (std::size_t i = 0; i < kBatches * ReceiveBatch::kSize; ++i) send({0x01});
  for (std::size_t i = 0; i < kBatches6 * ReceiveBatch::kSize; ++i) send6({0x02});
  std::vector<bool> served;  // whether each turn's batch was the IPv6 socket's
  std::size_t received = 0;
  std::size_t received6 = 0;
  for (int turns = 0; received + received6 < (kBatches + kBatches6) * ReceiveBatch::kSize;
       ++turns) {
    ASSERT_LT(turns, 100) << "the datagrams were not all served";
    (void)turn_at(kStart);
    ASSERT_EQ(loop->received(), ReceiveBatch::kSize);  // loopback queued them all at once
    served.push_back(loop->served_ipv6());
    (loop->served_ipv6() ? received6 : received) += loop->received();
    EXPECT_EQ(loop->replies().empty(), loop->served_ipv6());
  }
  EXPECT_EQ(served, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(received, kBatches * ReceiveBatch::kSize);
  EXPECT_EQ(received6, kBatches6 * ReceiveBatch::kSize);
  EXPECT_EQ(turn_at(kStart), Lines{});  // both empty: an idle turn
  EXPECT_EQ(loop->received(), 0u);
}

// Under a flood on one socket, the other, idle when last tried, is tried
// first only every few batches (so that a turn costs one receive, not one
// wasted on the idle socket besides): a datagram that arrives there waits
// that many batches at most, and both take turns again while both have
// datagrams.
TEST_F(ServerLoopIpv6Test, AnIdleSocketIsTriedFirstEveryFewBatchesOfABusyOne) {
  // The IPv4 socket is kept two batches ahead, fewer datagrams than the
  // kernel's default receive buffer holds (256): one batch more is sent
  // after each turn that takes one.
  const auto top_up = [&] {
    for (std::size_t i = 0; i < ReceiveBatch::kSize; ++i) send({0x01});
  };
  top_up();
  top_up();
  const auto ipv4_turn = [&] {
    (void)turn_at(kStart);
    ASSERT_FALSE(loop->served_ipv6());
    ASSERT_EQ(loop->received(), ReceiveBatch::kSize);
    top_up();
  };
  ipv4_turn();  // IPv6 first, found empty: then IPv4's
  ipv4_turn();
  // Two IPv4 batches later, IPv6 gets a datagram.
  send6({0x02});
  for (int waited = 0;; ++waited) {
    ASSERT_LE(waited, ServerLoop::kIdleRetryTurns) << "the IPv6 datagram waited too long";
    (void)turn_at(kStart);
    if (loop->served_ipv6()) break;
    ASSERT_EQ(loop->received(), ReceiveBatch::kSize);
    top_up();
  }
  EXPECT_EQ(loop->received(), 1u);
  // IPv4's batches go on, and IPv6, idle again, does not take a turn.
  for (int turn = 0; turn < 2 * ServerLoop::kIdleRetryTurns; ++turn) ipv4_turn();
}

// A probe on the IPv6 socket is echoed on it, from [::1] where it was sent:
// the IPv4 socket's client hears nothing of it, and the IPv4 probe served in
// a turn of its own is echoed as before.
TEST_F(ServerLoopIpv6Test, EachSocketsProbesAreEchoedOnThatSocket) {
  send6({0x2A});
  (void)turn_at(kStart);
  ASSERT_TRUE(loop->served_ipv6());
  ASSERT_EQ(loop->replies6().size(), 1u);
  EXPECT_EQ(loop->replies6()[0].from, ::kestrum::testing::kIpv6Loopback);
  EXPECT_EQ(client6.receive(1s), Bytes{0x2A});
  EXPECT_EQ(state.counters.ipv6.probes.get(), 1u);
  EXPECT_EQ(state.counters.probes.get(), 0u);

  send({0x2B});
  (void)turn_at(kStart);
  ASSERT_FALSE(loop->served_ipv6());
  ASSERT_EQ(loop->replies().size(), 1u);
  char echo = 0;
  EXPECT_EQ(::recv(client.fd(), &echo, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(echo, '\x2B');
  EXPECT_EQ(state.counters.probes.get(), 1u);
  EXPECT_EQ(client6.receive(0ms), std::nullopt);
}

// A receive on the IPv6 socket that cannot go on ends the loop with its
// error, as one on the IPv4 socket does; waiting with nothing on either is
// an idle turn.
TEST_F(ServerLoopIpv6Test, AFatalReceiveOnTheIpv6SocketIsReturned) {
  EXPECT_EQ(turn_at(kStart), Lines{});
  EXPECT_EQ(loop->received(), 0u);

  UdpSocket closed;
  ASSERT_EQ(closed.bind6(0, in6addr_loopback).code, 0);
  const sockaddr_in6 to = to_sockaddr6(::kestrum::testing::kIpv6Loopback, closed.local_port());
  closed = UdpSocket();
  ASSERT_EQ(::connect(relay6.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(relay6.fd(), "x", 1, 0), 1);
  (void)turn_at(kStart + 1ms, OsError{ECONNREFUSED});
}

// The interfaces' IPv6 addresses are read on the schedule of the IPv4 ones,
// and become the relay's own.
TEST_F(ServerLoopIpv6Test, InterfaceIpv6AddressesAreReadWithTheIpv4Ones) {
  (void)turn_at(kStart + kAddressRefresh);
  EXPECT_EQ(address6_reads, 0);
  EXPECT_TRUE(state.own.interfaces6.empty());
  (void)turn_at(kStart + kAddressRefresh + 1ms);
  EXPECT_EQ(address6_reads, 1);
  EXPECT_EQ(state.own.interfaces6, interfaces6);
  (void)turn_at(kStart + 2 * kAddressRefresh);
  EXPECT_EQ(address6_reads, 1);
}

// An expiry pass with both sockets covers both registries, is counted once,
// and comes on the same schedule as with one socket.
TEST_F(ServerLoopIpv6Test, ExpiryPassesComeOnTheSameSchedule) {
  (void)turn_at(kStart + kExpiryTimeout);
  EXPECT_EQ(state.counters.expiry_passes.get(), 0u);
  (void)turn_at(kStart + kExpiryTimeout + 1ns);
  EXPECT_EQ(state.counters.expiry_passes.get(), 1u);
  (void)turn_at(kStart + 2 * kExpiryTimeout + 1ns);
  EXPECT_EQ(state.counters.expiry_passes.get(), 1u);
  (void)turn_at(kStart + 2 * kExpiryTimeout + 2ns);
  EXPECT_EQ(state.counters.expiry_passes.get(), 2u);
}

TEST(UdpSocket, TellsIdleReceiveResultsFromFatalOnes) {
  const struct {
    int error;
    bool idle;
  } cases[] = {{EAGAIN, true},        {EWOULDBLOCK, true}, {ETIMEDOUT, true}, {EINTR, true},
               {ECONNREFUSED, false}, {EBADF, false},      {ENOMEM, false},   {ENOTSOCK, false}};
  for (const auto& c : cases) EXPECT_EQ(UdpSocket::is_idle(c.error), c.idle) << c.error;
}

// The limit on the lines that datagrams cause, at 1 a second with a burst of
// 10, on the loop's clock: the datagrams' warnings past the burst are left
// out, and the loop counts them a second after the first of them.
class ServerLoopLineLimitTest : public ServerLoopTest {
 protected:
  ServerLoopLineLimitTest() { limit_caused_lines(1); }
  ~ServerLoopLineLimitTest() override { limit_caused_lines(std::nullopt); }
};

TEST_F(ServerLoopLineLimitTest, DatagramsLinesPastTheLimitAreCountedASecondLater) {
  for (int i = 0; i < 12; ++i) send(Bytes(3, 0));
  const std::string warning = "WARN  kestrum] ignored packet of invalid length 3 from 127.0.0.2:" +
                              std::to_string(client.local_port());
  EXPECT_EQ(turn_at(kStart), Lines(10, warning));
  EXPECT_EQ(turn_at(kStart + 999ms), Lines{});
  EXPECT_EQ(turn_at(kStart + 1s),
            Lines{"WARN  kestrum] log lines left out over the limit of 1 a second "
                  "(KESTRUM_LOG_RATE): 2"});
  EXPECT_EQ(turn_at(kStart + 5s), Lines{});
}

// An expiry pass clearing 12 addresses: the clearing lines count too.
TEST_F(ServerLoopLineLimitTest, ClearingLinesCountAgainstTheLimit) {
  fill(12, kStart);
  const Lines lines = turn_at(kStart + 16s);
  ASSERT_EQ(lines.size(), 10u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("INFO  kestrum] clearing mapping: 10.0.0.")) << line;
  }
  EXPECT_TRUE(state.connections.empty());
  EXPECT_EQ(turn_at(kStart + 17s),
            Lines{"WARN  kestrum] log lines left out over the limit of 1 a second "
                  "(KESTRUM_LOG_RATE): 2"});
}

}  // namespace
}  // namespace kestrum
