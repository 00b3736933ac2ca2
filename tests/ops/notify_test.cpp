// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// A notifier on an injected clock whose messages are kept.
struct NotifierTest : ::testing::Test {
  Notifier notifier_with(Clock::duration watchdog) {
    return Notifier([this](std::string_view m) { sent.emplace_back(m); }, watchdog, start);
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

}  // namespace
}  // namespace kestrum
