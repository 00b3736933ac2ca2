// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The metrics listener's connections on loopback sockets, with the time
// passed in: no test here waits for a deadline.
#include "ops/metrics_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "support/fd.h"
#include "support/scrape.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDate = "Thu, 17 Dec 2026 18:04:07 GMT";
using Socket = ::kestrum::testing::Fd;
using ::kestrum::testing::kScrape;

// What a client can tell of its connection without waiting.
enum class Seen { nothing, closed };

class MetricsConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ::kestrum::testing::listen_on_loopback(listener_.fd, 64);
    ASSERT_NE(port_, 0);
  }

  // A connection from 127.0.0.`last_octet`, taken by the listener at `now`.
  Socket connect_from(std::uint8_t last_octet, MetricsClock::time_point now) {
    Socket s = ::kestrum::testing::connect_from(last_octet, port_);
    EXPECT_GE(s.fd, 0);
    if (to_accept_) connections_.accept_all(now, kDate);
    return s;
  }

  // Hands the connections what epoll has for them, as the listener's loop
  // does, until nothing is left. Loopback delivers a send before it returns.
  void pump(MetricsClock::time_point now) {
    std::array<epoll_event, 64> events;
    for (int turn = 0; turn < 20; ++turn) {
      const int n = ::epoll_wait(epoll_.fd, events.data(), events.size(), 0);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const auto& event = events[static_cast<std::size_t>(i)];
        connections_.on_ready(event.data.fd, event.events, now, kDate);
      }
    }
  }

  // Everything the client has been sent so far, and whether the server has
  // closed its side.
  static std::pair<std::string, Seen> received(const Socket& s) {
    std::string out;
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      return {out, n == 0 || errno == ECONNRESET ? Seen::closed : Seen::nothing};
    }
  }

  Socket listener_{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  Socket epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  std::uint16_t port_ = 0;
  bool to_accept_ = true;  // connect_from has the listener take the connection
  std::string body_ = "kestrum_clients 0\n";
  // Named, since the connections keep only a reference to it.
  std::function<std::string()> exposition_ = [this] { return body_; };
  MetricsConnections connections_{listener_.fd, epoll_.fd, exposition_};
};

// The head must come whole within two seconds of the connection: an idle
// connection is then closed without a word, one cut short gets its 400, and
// one that came in time has had its reply long before.
TEST_F(MetricsConnectionsTest, RequestDeadlineTwoSecondsAfterTheConnection) {
  const MetricsClock::time_point start{};
  EXPECT_EQ(connections_.wait_ms(start), -1);
  const Socket idle = connect_from(2, start);
  const Socket partial = connect_from(3, start);
  const Socket whole = connect_from(4, start + 500ms);
  EXPECT_EQ(connections_.wait_ms(start), 2000);
  EXPECT_EQ(connections_.wait_ms(start + 1500us), 1999);  // rounded up

  ASSERT_EQ(::send(partial.fd, kScrape.data(), 23, 0), 23);
  ASSERT_EQ(::send(whole.fd, kScrape.data(), kScrape.size(), 0),
            static_cast<ssize_t>(kScrape.size()));
  pump(start + 600ms);
  const auto [reply, whole_seen] = received(whole);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nkestrum_clients 0\n")) << reply;
  EXPECT_EQ(whole_seen, Seen::closed);

  connections_.expire(start + 2s - 1ns, kDate);
  pump(start + 2s - 1ns);
  EXPECT_EQ(received(idle), std::pair(std::string(), Seen::nothing));
  EXPECT_EQ(received(partial), std::pair(std::string(), Seen::nothing));

  connections_.expire(start + 2s, kDate);
  EXPECT_EQ(received(idle), std::pair(std::string(), Seen::closed));
  const auto [cut_short, partial_seen] = received(partial);
  EXPECT_TRUE(cut_short.starts_with("HTTP/1.0 400 Bad Request\r\n")) << cut_short;
  EXPECT_TRUE(cut_short.ends_with("\nMalformed message")) << cut_short;
  EXPECT_EQ(partial_seen, Seen::closed);
}

// A reply that the client does not take is given up two seconds after it
// was ready, and the connection closed.
TEST_F(MetricsConnectionsTest, AReplyNotTakenIsGivenUpAfterTwoSeconds) {
  body_ = std::string(32 << 20, 'x');  // more than both socket buffers hold
  const MetricsClock::time_point start{};
  const Socket reader = connect_from(2, start);
  ASSERT_EQ(::send(reader.fd, kScrape.data(), kScrape.size(), 0),
            static_cast<ssize_t>(kScrape.size()));
  pump(start + 1s);
  EXPECT_EQ(connections_.open(), 1u);
  EXPECT_EQ(connections_.wait_ms(start + 1s), 2000);
  connections_.expire(start + 3s - 1ns, kDate);
  EXPECT_EQ(connections_.open(), 1u);
  connections_.expire(start + 3s, kDate);
  EXPECT_EQ(connections_.open(), 0u);
}

// Eight connections from one address are taken; the ninth is told why and
// closed at once. Once one of the eight is gone there is room again.
TEST_F(MetricsConnectionsTest, TheNinthConnectionOfAnAddressIsRefused) {
  const MetricsClock::time_point start{};
  std::vector<Socket> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_from(9, start));
  const Socket elsewhere = connect_from(10, start);
  EXPECT_EQ(connections_.open(), 9u);

  const Socket over = connect_from(9, start);
  const auto [refused, seen] = received(over);
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\nToo many connections from this address\n")) << refused;
  EXPECT_EQ(seen, Seen::closed);
  EXPECT_EQ(connections_.open(), 9u);

  held.pop_back();
  pump(start);
  EXPECT_EQ(connections_.open(), 8u);
  const Socket again = connect_from(9, start);
  EXPECT_EQ(connections_.open(), 9u);
  EXPECT_EQ(received(again), std::pair(std::string(), Seen::nothing));
}

// Connections that their clients closed while they waited to be taken hold
// no room: the one behind them, from the same address, is served.
TEST_F(MetricsConnectionsTest, ConnectionsClosedBeforeTheyWereTakenLeaveRoom) {
  const MetricsClock::time_point start{};
  to_accept_ = false;
  for (int i = 0; i < 12; ++i) (void)connect_from(9, start);  // each closed at once
  to_accept_ = true;
  const Socket last = connect_from(9, start);
  EXPECT_EQ(connections_.open(), 1u);
  ASSERT_EQ(::send(last.fd, kScrape.data(), kScrape.size(), 0),
            static_cast<ssize_t>(kScrape.size()));
  pump(start);
  EXPECT_TRUE(received(last).first.starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace kestrum
