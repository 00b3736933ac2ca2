// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// A notifier on an injected clock whose messages are kept.
struct NotifierTest : ::testing::Test {
  Notifier notifier_with(Clock::duration watchdog) {
    return Notifier(
        [this](std::string_view m) {
          sent.emplace_back(m);
          return true;
        },
        watchdog, start);
  }

  const Clock::time_point start = Clock::time_point() + 100h;
  RelayCounters counters;
  Messages sent;
};

TEST_F(NotifierTest, ReadyCarriesTheFirstStatus) {
  counters.clients.set(3);
  counters.addresses.set(2);
  Notifier notifier = notifier_with({});
  notifier.ready(start, counters);
  EXPECT_EQ(sent, Messages{"READY=1\nSTATUS=clients: 3, addresses: 2, datagrams/s: 0, "
                           "introductions/s: 0"});
}

TEST_F(NotifierTest, StatusOnceASecondWithRatesSinceTheLastOne) {
  Notifier notifier = notifier_with({});
  notifier.ready(start, counters);
  sent.clear();
  counters.probes.add(30);
  counters.registrations.add(10);
  counters.introduction_requests.add(6);
  counters.invalid_lengths.add(4);
  counters.introductions.add(5);
  notifier.tick(start + 999ms, counters);
  EXPECT_EQ(sent, Messages{});
  // 50 datagrams and 5 introductions over 1.25 s.
  notifier.tick(start + 1250ms, counters);
  notifier.tick(start + 1300ms, counters);
  EXPECT_EQ(sent, Messages{"STATUS=clients: 0, addresses: 0, datagrams/s: 40, "
                           "introductions/s: 4"});
  // The next second counts from the last status, and nothing came.
  notifier.tick(start + 2250ms, counters);
  EXPECT_EQ(sent.back(), "STATUS=clients: 0, addresses: 0, datagrams/s: 0, introductions/s: 0");
}

TEST_F(NotifierTest, StatusCountsBothSocketsTogether) {
  counters.clients.set(3);
  counters.addresses.set(2);
  counters.ipv6.clients.set(4);
  counters.ipv6.addresses.set(1);
  Notifier notifier = notifier_with({});
  notifier.ready(start, counters);
  sent.clear();
  counters.probes.add(10);
  counters.ipv6.probes.add(5);
  counters.ipv6.registrations.add(3);
  counters.ipv6.introduction_requests.add(1);
  counters.ipv6.invalid_lengths.add(1);
  counters.introductions.add(3);
  counters.ipv6.introductions.add(1);
  notifier.tick(start + 2s, counters);
  EXPECT_EQ(sent, Messages{"STATUS=clients: 7, addresses: 3, datagrams/s: 10, "
                           "introductions/s: 2"});
}

TEST_F(NotifierTest, WatchdogAtHalfItsIntervalAndWithTheStatusWhenBothAreDue) {
  Notifier notifier = notifier_with(1s);
  notifier.ready(start, counters);
  sent.clear();
  for (auto t = 100ms; t <= 1000ms; t += 100ms) notifier.tick(start + t, counters);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "WATCHDOG=1");
  EXPECT_EQ(sent[1],
            "WATCHDOG=1\nSTATUS=clients: 0, addresses: 0, datagrams/s: 0, "
            "introductions/s: 0");
}

TEST_F(NotifierTest, NothingBeforeReadyAndNothingAtAllWithoutASocket) {
  Notifier notifier = notifier_with(1s);
  notifier.tick(start + 10s, counters);
  EXPECT_EQ(sent, Messages{});

  Notifier silent(nullptr, 1s, start);
  silent.ready(start, counters);
  silent.tick(start + 10s, counters);  // would crash if it tried to send
}

// Every value NOTIFY_SOCKET may hold, and what it names: a path keeps its
// terminating NUL in the address, an abstract name has a NUL for its "@" and
// none at the end.
TEST(NotifySocketAddress, PathsAndAbstractNamesOnlyAndWithinTheAddress) {
  struct Case {
    std::string value;
    std::optional<std::string> sun_path;  // the address's bytes after the family
  };
  const std::string longest_path = "/" + std::string(106, 'p');  // 107 bytes and the NUL
  const std::string longest_name = "@" + std::string(107, 'n');  // 108 bytes, no NUL
  const std::vector<Case> cases = {
      {"/run/systemd/notify", std::string("/run/systemd/notify\0", 20)},
      {"@kestrum/notify", std::string("\0kestrum/notify", 15)},
      {longest_path, longest_path + '\0'},
      {longest_name, '\0' + longest_name.substr(1)},
      {longest_path + "p", std::nullopt},
      {longest_name + "n", std::nullopt},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"/", std::string("/\0", 2)},
      {"run/systemd/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
      {std::string("/run/a\0b", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<NotifyAddress> address = parse_notify_socket(c.value);
    ASSERT_EQ(address.has_value(), c.sun_path.has_value()) << c.value;
    if (!address) continue;
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    const std::size_t length = address->size - offsetof(sockaddr_un, sun_path);
    EXPECT_EQ(std::string(address->address.sun_path, length), *c.sun_path) << c.value;
  }
}

// A datagram socket bound to a fresh abstract name, which the test reads only
// when it says so: a service manager that has stopped reading.
struct UnreadSocket {
  UnreadSocket() {
    name = "@kestrum-notify-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::random_device()());
    const std::optional<NotifyAddress> parsed = parse_notify_socket(name);
    EXPECT_TRUE(parsed);
    address = *parsed;
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size), 0);
  }
  ~UnreadSocket() { ::close(fd); }

  // Every message queued now, oldest first.
  Messages drain() const {
    Messages out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) >= 0;) {
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string name;
  NotifyAddress address{};
  int fd = -1;
};

// A service manager that reads nothing: the notifier sends a status every
// millisecond of its clock, many more than the socket's queue holds. No send
// waits (a blocking one would hang here for good); the ones that find the
// queue full are counted, and once the manager reads again the next message
// is taken and carries the status of that moment.
TEST(NotifierOnASocket, AFullQueueDropsAndCountsAndTheNextMessageIsCurrent) {
  UnreadSocket manager;
  const NotifySocket socket(manager.address);
  const Clock::time_point start = Clock::time_point() + 100h;
  RelayCounters counters;
  Notifier notifier([&socket](std::string_view m) { return socket.send(m); }, {}, start, 1ms);
  notifier.ready(start, counters);
  constexpr int kTicks = 500;
  for (int i = 1; i <= kTicks; ++i) notifier.tick(start + i * 1ms, counters);

  const Messages queued = manager.drain();
  const std::uint64_t dropped = counters.notifications_dropped.get();
  EXPECT_EQ(queued.size() + dropped, kTicks + 1u);
  EXPECT_GT(dropped, 0u);
  // The queue's length is the system's limit; each queued message is whole.
  std::ifstream limit("/proc/sys/net/unix/max_dgram_qlen");
  if (std::size_t qlen = 0; limit >> qlen) {
    EXPECT_LE(queued.size(), qlen + 1);
  }
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(queued.front().starts_with("READY=1\nSTATUS=clients: 0")) << queued.front();
  for (std::size_t i = 1; i < queued.size(); ++i) {
    EXPECT_TRUE(queued[i].starts_with("STATUS=clients: 0, addresses: 0")) << queued[i];
  }

  counters.clients.set(42);
  notifier.tick(start + (kTicks + 1) * 1ms, counters);
  const Messages after = manager.drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("STATUS=clients: 42,")) << after[0];
  EXPECT_EQ(counters.notifications_dropped.get(), dropped);
}

// READY=1 and WATCHDOG=1 are events, not a state that the next status shows:
// one lost with a full queue goes with the next message instead.
TEST_F(NotifierTest, ReadyAndWatchdogLostToAFullQueueGoWithTheNextMessage) {
  bool full = true;
  Notifier notifier(
      [&](std::string_view m) {
        if (full) return false;
        sent.emplace_back(m);
        return true;
      },
      1s, start);
  notifier.ready(start, counters);
  notifier.tick(start + 500ms, counters);  // WATCHDOG=1, lost too
  EXPECT_EQ(counters.notifications_dropped.get(), 2u);
  full = false;
  notifier.tick(start + 1s, counters);  // WATCHDOG=1 and STATUS= due
  notifier.tick(start + 1500ms, counters);
  EXPECT_EQ(sent, (Messages{"READY=1\nWATCHDOG=1\nSTATUS=clients: 0, addresses: 0, "
                            "datagrams/s: 0, introductions/s: 0",
                            "WATCHDOG=1"}));
  EXPECT_EQ(counters.notifications_dropped.get(), 2u);
}

// Nobody bound at the name, as when the manager has gone: each message is
// dropped and counted, without an error.
TEST(NotifierOnASocket, NobodyThereDropsAndCounts) {
  const std::optional<NotifyAddress> nobody =
      parse_notify_socket("@kestrum-notify-test-nobody-" + std::to_string(::getpid()));
  ASSERT_TRUE(nobody);
  const NotifySocket socket(*nobody);
  EXPECT_FALSE(socket.send("READY=1"));
}

}  // namespace
}  // namespace kestrum
