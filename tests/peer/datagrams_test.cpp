// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/datagrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::peer {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename Range>
Bytes bytes(const Range& data) {
  Bytes out;
  for (const std::byte b : data) out.push_back(std::to_integer<std::uint8_t>(b));
  return out;
}

std::vector<std::byte> raw(const Bytes& data) {
  std::vector<std::byte> out;
  for (const std::uint8_t b : data) out.push_back(std::byte{b});
  return out;
}

std::vector<std::byte> raw(std::string_view text) {
  const auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

TEST(RelayDatagrams, AreEncodedAsTheRelayReadsThem) {
  EXPECT_EQ(bytes(probe_datagram(std::byte{0x5A})), (Bytes{0x5A}));
  EXPECT_EQ(bytes(registration_datagram(500)), (Bytes{0x01, 0xF4}));
  EXPECT_EQ(bytes(introduction_request(500, {.ip = {{203, 0, 113, 7}}, .port = 700})),
            (Bytes{0x01, 0xF4, 0xCB, 0x00, 0x71, 0x07, 0x02, 0xBC}));
}

TEST(RelayDatagrams, AreToldByLength) {
  const Introduction intro{.port = 700, .nat_port = 801, .ip = {{203, 0, 113, 7}}};
  struct Case {
    Bytes data;
    std::optional<RelayDatagram> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{0x00}, ProbeEcho{.value = std::byte{0x00}}},
      {{0xFF}, ProbeEcho{.value = std::byte{0xFF}}},
      {{0x01, 0xF4}, std::nullopt},
      {{1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {{0x02, 0xBC, 0x03, 0x21, 0xCB, 0x00, 0x71, 0x07}, intro},
      {{0x02, 0xBC, 0x03, 0x21, 0xCB, 0x00, 0x71, 0x07, 0x00}, std::nullopt},
      {bytes(peer_datagram(PeerKind::hello)), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto data = raw(c.data);
    EXPECT_EQ(parse_relay_datagram(data, Address::Family::ipv4), c.expected) << ::testing::PrintToString(c.data);
  }
}

TEST(PeerDatagrams, RoundTripAndAreNeverOfARelayLength) {
  const std::string longest(kMaxMessage, 'x');
  struct Case {
    PeerKind kind;
    std::string_view text;
  };
  const Case cases[] = {{PeerKind::hello, ""},
                        {PeerKind::answer, ""},
                        {PeerKind::message, ""},
                        {PeerKind::message, "hi"},
                        {PeerKind::message, "\x01\xff\n"},
                        {PeerKind::message, longest}};
  for (const Case& c : cases) {
    const std::vector<std::byte> data = peer_datagram(c.kind, c.text);
    EXPECT_GE(data.size(), 9u);
    EXPECT_FALSE(parse_relay_datagram(data, Address::Family::ipv4).has_value());
    const auto parsed = parse_peer_datagram(data);
    ASSERT_TRUE(parsed.has_value()) << c.text.size();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->text, c.text);
  }
  EXPECT_EQ(bytes(peer_datagram(PeerKind::message, "hi")),
            (Bytes{'K', 'E', 'S', 'T', 'R', 'U', 'M', 'P', 'M', 'h', 'i'}));
}

// The longest message's datagram fits a 1280-byte path (IPv6's minimum MTU)
// under 40 bytes of IPv6 and 8 of UDP header, and carries a 1200-byte QUIC
// datagram.
TEST(PeerDatagrams, TheLongestMessageFitsTheSmallestIpv6PathAndAQuicDatagram) {
  EXPECT_EQ(peer_datagram(PeerKind::message, std::string(kMaxMessage, 'x')).size(),
            std::size_t{1280 - 40 - 8});
  EXPECT_GE(kMaxMessage, std::size_t{1200});
}

TEST(PeerDatagrams, AnythingElseIsRejected) {
  const std::string too_long = "KESTRUMPM" + std::string(kMaxMessage + 1, 'x');
  const std::string_view cases[] = {
      "",
      "K",
      "KESTRUMP",        // magic without a kind, 8 bytes like an introduction
      "kESTRUMPH",       // magic differs
      "KESTRUMPX",       // unknown kind
      "KESTRUMPHx",      // hello with a payload
      "KESTRUMPAx",      // answer with a payload
      "XXXXXXXXMhello",  // message without the magic
      too_long,
  };
  for (const std::string_view c : cases) {
    EXPECT_FALSE(parse_peer_datagram(raw(c)).has_value()) << c.substr(0, 16);
  }
}

}  // namespace
}  // namespace kestrum::peer
