// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <kestrum/peer.hpp>
#include <random>

namespace kestrum::peer {
namespace {

// The parser kestrum-peer's --connect used before the library had one: split
// at the last colon, a port of digits only from 1 to 65535, inet_pton.
std::optional<Endpoint> command_line_model(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  if (digits.empty() || digits.size() > 5 || digits.front() < '0' || digits.front() > '9') {
    return std::nullopt;
  }
  const auto [rest, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc{} || rest != end || value < 1 || value > 65535) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &address) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> ip;
  std::memcpy(ip.data(), &address.s_addr, 4);
  return Endpoint{.ip = ip, .port = static_cast<std::uint16_t>(value)};
}

// "a.b.c.d:port" with each number a little beyond its range at times.
std::string endpoint_seed(std::mt19937& random) {
  std::uniform_int_distribution<int> octet(0, 300);
  std::uniform_int_distribution<int> port(0, 70000);
  return std::to_string(octet(random)) + '.' + std::to_string(octet(random)) + '.' +
         std::to_string(octet(random)) + '.' + std::to_string(octet(random)) + ':' +
         std::to_string(port(random));
}

TEST(Endpoint, ParsesAsTheCommandLineDidOnRandomText) {
  std::mt19937 random(15);
  const std::string_view alphabet = "0123456789....:::: x+-";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 24);
  int valid = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    // Half of them start from a well-formed endpoint, so that both sides get exercised.
    if (i % 2 == 0) text = endpoint_seed(random);
    for (std::size_t n = length(random) / (i % 2 == 0 ? 8 : 1); n > 0; --n) {
      text.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random), 1,
                  alphabet[pick(random)]);
    }
    const auto parsed = parse_endpoint(text);
    ASSERT_EQ(parsed, command_line_model(text)) << text;
    if (parsed) {
      ++valid;
      EXPECT_EQ(parse_endpoint(to_string(*parsed)), parsed) << text;
    }
  }
  EXPECT_GT(valid, 1000);
}

// The whole text counts, not a C string's worth of it: a NUL byte anywhere
// makes it no endpoint.
TEST(Endpoint, RefusesATextWithANulByte) {
  using namespace std::string_view_literals;
  ASSERT_TRUE(parse_endpoint("1.2.3.4:80"sv));
  // "\000" is one NUL: an octal escape takes at most three digits.
  for (const std::string_view text : {"1.2.3.4\0garbage:80"sv, "1.2.3.4\0:80"sv, "\0001.2.3.4:80"sv,
                                      "1.2.3.4:80\0"sv, "1.2.3.4:8\0000"sv, "1.2.3\0.4:80"sv}) {
    EXPECT_EQ(parse_endpoint(text), std::nullopt) << ::testing::PrintToString(std::string(text));
  }
}

// The endpoints no peer, relay or STUN server can be at, at the edges of
// their ranges, beside the unicast ones next to them.
TEST(Endpoint, IsUnicastOnlyAtAPortAndAnAddressOfOneHost) {
  struct Case {
    Endpoint endpoint;
    bool unicast;
  };
  const Case cases[] = {
      {{.ip = {{127, 0, 0, 1}}, .port = 4001}, true},  // loopback
      {{.ip = {{127, 0, 0, 1}}, .port = 0}, false},
      {{.ip = {{203, 0, 113, 7}}, .port = 65535}, true},
      {{.ip = {{203, 0, 113, 7}}, .port = 0}, false},
      {{.ip = {{0, 0, 0, 0}}, .port = 4001}, false},  // 0.0.0.0/8: this network
      {{.ip = {{0, 255, 255, 255}}, .port = 4001}, false},
      {{.ip = {{1, 0, 0, 0}}, .port = 4001}, true},
      {{.ip = {{10, 0, 0, 1}}, .port = 4001}, true},     // private
      {{.ip = {{169, 254, 1, 1}}, .port = 4001}, true},  // link-local
      {{.ip = {{223, 255, 255, 255}}, .port = 4001}, true},
      {{.ip = {{224, 0, 0, 0}}, .port = 4001}, false},  // 224.0.0.0/4: multicast
      {{.ip = {{224, 0, 0, 251}}, .port = 5353}, false},
      {{.ip = {{239, 255, 255, 255}}, .port = 4001}, false},
      {{.ip = {{240, 0, 0, 0}}, .port = 4001}, true},  // reserved, routed as unicast
      {{.ip = {{255, 255, 255, 254}}, .port = 4001}, true},
      {{.ip = {{255, 255, 255, 255}}, .port = 4001}, false},  // the limited broadcast
      {*parse_endpoint("[::1]:4001"), true},  // loopback
      {{.ip = Address::ipv6({}), .port = 4001}, false},  // ::, unspecified
      {*parse_endpoint("[2001:db8::7]:4001"), true},
      {{.ip = parse_endpoint("[2001:db8::7]:1")->ip, .port = 0}, false},
      {*parse_endpoint("[fc00::1]:4001"), true},        // unique local
      {*parse_endpoint("[fe80::1]:4001"), false},       // link-local: no zone to send it by
      {*parse_endpoint("[febf:ffff::1]:4001"), false},  // the end of fe80::/10
      {*parse_endpoint("[fec0::1]:4001"), true},
      {*parse_endpoint("[ff02::1]:4001"), false},  // multicast
      {*parse_endpoint("[::ffff:224.0.0.1]:4001"), false},  // an IPv4 multicast address, mapped
  };
  for (const Case& c : cases) EXPECT_EQ(is_unicast(c.endpoint), c.unicast) << to_string(c.endpoint);
}

TEST(Endpoint, ReadsAndWritesIpv6InBrackets) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> written;  // nothing: not an endpoint
  };
  const Case cases[] = {
      {"[2001:db8::7]:500", "[2001:db8::7]:500"},
      {"[2001:0DB8:0000:0000:0000:0000:0000:0007]:500", "[2001:db8::7]:500"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // the first of equal runs
      {"[::]:65535", "[::]:65535"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1:80"},  // an IPv4 address, mapped
      {"[::192.0.2.1]:80", "[::c000:201]:80"},   // not mapped: hexadecimal
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"::1]:80", std::nullopt},
      {"[[::1]]:80", std::nullopt},
      {"[192.0.2.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[fe80::1%25eth0]:80", std::nullopt},
      {"[2001:db8::7 ]:80", std::nullopt},
      {"[2001:db8::g]:80", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]:80", std::nullopt},
      {std::string_view("[::1\0]:80", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Endpoint> endpoint = parse_endpoint(c.text);
    ASSERT_EQ(endpoint.has_value(), c.written.has_value()) << c.text;
    if (endpoint) {
      EXPECT_EQ(to_string(*endpoint), *c.written) << c.text;
    }
  }
}

TEST(Address, HasOneValueForEachAddressAndOrdersIpv4First) {
  const Address v4{192, 0, 2, 1};
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
  EXPECT_EQ(Address::ipv6(mapped), v4);
  EXPECT_TRUE(Address::ipv6(mapped).is_ipv4());
  EXPECT_EQ(v4.ipv6(), mapped);
  EXPECT_EQ(v4.octets().size(), 4U);
  const Address v6 = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  EXPECT_EQ(v6.octets().size(), 16U);
  EXPECT_EQ(v6.ipv4(), (std::array<std::uint8_t, 4>{}));
  // ::c000:201 shares no value with 192.0.2.1, nor 192.0.2.1's leading octets with 192.0.2.1.
  const Address compatible = Address::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1});
  EXPECT_NE(compatible, v4);
  EXPECT_NE(Address::ipv6({192, 0, 2, 1}), v4);
  EXPECT_LT(Address(255, 255, 255, 255), Address::ipv6({}));
  EXPECT_LT(Address(1, 2, 3, 4), Address(1, 2, 3, 5));
  EXPECT_EQ(to_string(v6), "2001:db8::7");
  EXPECT_EQ(to_string(v4), "192.0.2.1");
}

}  // namespace
}  // namespace kestrum::peer
