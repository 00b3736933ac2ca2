// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/relay_watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "peer/endpoint_format.h"

namespace kestrum::peer {
namespace {

using Verdict = RelayWatch::Verdict;

Endpoint v4(std::uint8_t last, std::uint16_t port = 14763) {
  return {.ip = {192, 0, 2, last}, .port = port};
}
Endpoint v6(std::uint8_t last, std::uint16_t port = 14763) {
  return {.ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}),
          .port = port};
}

std::string silent(Endpoint relay) {
  return fmt::format("no answer from relay {} within 3 seconds", relay);
}
std::string all_silent(std::size_t relays) {
  return fmt::format("no answer from any of the {} relays within 3 seconds each", relays);
}

// kestrum-peer's rule when all its relays were IPv4, as it was written then:
// one relay that never answered, or every relay of a set in a row, ends it.
class OneFamilyModel {
 public:
  explicit OneFamilyModel(std::size_t relays) : relays_(relays) {}
  void answered() {
    silent_ = 0;
    registered_ = true;
  }
  Verdict unreachable(Endpoint relay) {
    const std::string line = silent(relay);
    if (relays_ == 1 && !registered_) return {line, true};
    if (relays_ == 1) return {line, false};
    if (++silent_ == relays_) return {all_silent(relays_), true};
    return {line, false};
  }

 private:
  std::size_t relays_;
  std::size_t silent_ = 0;
  bool registered_ = false;
};

// With the relays of one family, of either, the watch is the old rule: on
// random sequences of answers and silences until the end.
TEST(RelayWatch, WithRelaysOfOneFamilyEndsAsBefore) {
  std::mt19937 random(31);
  for (int round = 0; round < 400; ++round) {
    const bool ipv6 = round % 2 == 1;
    std::vector<Endpoint> relays;
    const std::size_t size = 1 + random() % 4;
    for (std::size_t i = 0; i < size; ++i) {
      const auto last = static_cast<std::uint8_t>(i + 1);
      relays.push_back(ipv6 ? v6(last) : v4(last));
    }
    RelayWatch watch(relays, {});
    OneFamilyModel model(size);
    for (int step = 0; step < 40; ++step) {
      const Endpoint& relay = relays[random() % size];
      if (random() % 3 == 0) {
        watch.answered(relay);
        model.answered();
        continue;
      }
      const Verdict expected = model.unreachable(relay);
      ASSERT_EQ(watch.unreachable(relay), expected) << "round " << round << ", step " << step;
      if (expected.ends) break;
    }
  }
}

// Relays of both families: each family gives up as one family would, and
// only both end the program; a family that answers again counts as live.
TEST(RelayWatch, WithRelaysOfBothFamiliesEndsOnlyWhenBothHaveGivenUp) {
  struct Step {
    Endpoint relay;
    bool answers;          // else it falls silent
    Verdict verdict = {};  // of a silence
  };
  struct Case {
    const char* what;
    std::vector<Endpoint> relays;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one of each, neither answered",
       {v4(1), v6(1)},
       {{v4(1), false, {silent(v4(1)), false}}, {v6(1), false, {silent(v6(1)), true}}}},
      {"one of each, the IPv6 one first",
       {v4(1), v6(1)},
       {{v6(1), false, {silent(v6(1)), false}}, {v4(1), false, {silent(v4(1)), true}}}},
      {"one of each, IPv4 answered: neither silence ends it",
       {v4(1), v6(1)},
       {{v4(1), true},
        {v6(1), false, {silent(v6(1)), false}},
        {v4(1), false, {silent(v4(1)), false}},
        {v6(1), false, {silent(v6(1)), false}}}},
      {"a set of two IPv4 relays and one IPv6",
       {v4(1), v4(2), v6(1)},
       {{v6(1), false, {silent(v6(1)), false}},
        {v4(1), false, {silent(v4(1)), false}},
        {v4(2), false, {all_silent(2), true}}}},
      {"a set of IPv6 relays given up, the IPv4 one answered before",
       {v4(1), v6(1), v6(2), v6(3)},
       {{v4(1), true},
        {v6(1), false, {silent(v6(1)), false}},
        {v6(2), false, {silent(v6(2)), false}},
        {v6(3), false, {all_silent(3), false}},
        {v4(1), false, {silent(v4(1)), false}}}},
      {"a family that answers again is no longer given up",
       {v4(1), v6(1)},
       {{v6(1), false, {silent(v6(1)), false}},
        {v6(1), true},
        {v4(1), false, {silent(v4(1)), false}},
        {v6(1), false, {silent(v6(1)), false}}}},
  };
  for (const Case& c : cases) {
    RelayWatch watch(c.relays, {});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.answers) {
        watch.answered(step.relay);
      } else {
        EXPECT_EQ(watch.unreachable(step.relay), step.verdict) << c.what << ", step " << i;
      }
    }
  }
}

TEST(RelayWatch, AStunServerThatDoesNotAnswerEndsItOnlyWhenNoneAnswered) {
  const Endpoint stun4 = v4(5, 3478);
  const Endpoint stun6 = v6(5, 3478);
  const auto unanswered = [](Endpoint server) {
    return fmt::format("no answer from STUN server {} within 39.5 seconds", server);
  };
  const std::vector<Endpoint> relays = {v4(1), v6(1)};

  RelayWatch one(relays, {stun4});
  EXPECT_TRUE(one.holding());
  EXPECT_EQ(one.stun_unanswered(stun4), (Verdict{unanswered(stun4), true}));
  EXPECT_EQ(one.stun_unanswered(stun4), std::nullopt);  // none awaited

  // The IPv4 server is silent while the IPv6 one is awaited: a line.
  RelayWatch answered(relays, {stun4, stun6});
  EXPECT_TRUE(answered.holding());
  EXPECT_EQ(answered.stun_unanswered(stun4), (Verdict{unanswered(stun4), false}));
  EXPECT_TRUE(answered.holding());
  EXPECT_TRUE(answered.learned(v6(7, 40000)));
  EXPECT_FALSE(answered.holding());
  EXPECT_FALSE(answered.learned(v6(8, 40000)));  // none of its family awaited
  EXPECT_EQ(answered.stun_unanswered(stun6), std::nullopt);

  // The IPv4 address came; the IPv6 server's silence is a line.
  RelayWatch first(relays, {stun4, stun6});
  EXPECT_TRUE(first.learned(v4(7, 40000)));
  EXPECT_FALSE(first.holding());
  EXPECT_EQ(first.stun_unanswered(stun6), (Verdict{unanswered(stun6), false}));

  // Neither answered: whichever falls silent first is a line, the second the end.
  RelayWatch neither(relays, {stun4, stun6});
  EXPECT_EQ(neither.stun_unanswered(stun6), (Verdict{unanswered(stun6), false}));
  EXPECT_EQ(neither.stun_unanswered(stun4), (Verdict{unanswered(stun4), true}));

  RelayWatch none(relays, {});
  EXPECT_FALSE(none.holding());
  EXPECT_FALSE(none.learned(v4(7, 40000)));
}

}  // namespace
}  // namespace kestrum::peer
