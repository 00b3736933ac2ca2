// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/ipv6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/ipv6_format.h"

namespace kestrum {
namespace {

Ipv6 parse(const char* text) {
  Ipv6 ip{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

TEST(Ipv6Text, IsTheRfc5952Form) {
  const struct {
    const char* address;  // any form inet_pton reads
    const char* text;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"2001:DB8::7", "2001:db8::7"},                    // lower case
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays 0
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1:2", "fe80::1:2"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped: a dotted quad
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::102:304", "::102:304"},  // ::/96 is not mapped: hexadecimal
      {"64:ff9b::c000:201", "64:ff9b::c000:201"},
      {"::ffff:0:102:304", "::ffff:0:102:304"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ipv6(parse(c.address)), c.text) << c.address;
    EXPECT_EQ(fmt::format("{}", address_text(parse(c.address))), c.text) << c.address;
    EXPECT_EQ(fmt::format("{}", host_text(parse(c.address))), fmt::format("[{}]", c.text))
        << c.address;
  }
}

// On random addresses, many of their groups zero, the text is inet_ntop's
// but where glibc writes ::/96 as a dotted quad, and reads back as the same
// address.
TEST(Ipv6Text, AgreesWithInetNtopButForIpv4CompatibleAddresses) {
  std::mt19937 random(5952);
  for (int i = 0; i < 100'000; ++i) {
    Ipv6 ip;
    for (std::size_t group = 0; group < 8; ++group) {
      const unsigned kind = random() % 4;
      const unsigned value = kind < 2 ? 0 : kind == 2 ? 0xffff : random() % 0x10000;
      ip[2 * group] = static_cast<std::uint8_t>(value >> 8);
      ip[2 * group + 1] = static_cast<std::uint8_t>(value);
    }
    const std::string text = format_ipv6(ip);
    Ipv6 back{};
    ASSERT_EQ(::inet_pton(AF_INET6, text.c_str(), back.data()), 1) << text;
    ASSERT_EQ(back, ip) << text;
    const bool compatible =
        std::all_of(ip.begin(), ip.begin() + 12, [](auto b) { return b == 0; }) &&
        (ip[12] != 0 || ip[13] != 0);
    if (compatible) continue;
    char ntop[INET6_ADDRSTRLEN];
    ASSERT_NE(::inet_ntop(AF_INET6, ip.data(), ntop, sizeof ntop), nullptr);
    ASSERT_EQ(text, ntop);
  }
}

TEST(Ipv6, DatagramsCarryTheAddressAndPortsWhereTheyBelong) {
  const Ipv6 ip = parse("2001:db8::7");
  const Request6Bytes request = encode_request6(500, ip, 0x1234);
  EXPECT_EQ(read_u16(request, 0), 500);
  EXPECT_EQ(request6_target_ip(request), ip);
  EXPECT_EQ(read_u16(request, 18), 0x1234);
  const Introduction6Bytes introduction = encode_introduction6(500, 401, ip);
  EXPECT_EQ(read_u16(introduction, 0), 500);
  EXPECT_EQ(read_u16(introduction, 2), 401);
  EXPECT_EQ(introduction6_ip(introduction), ip);
  EXPECT_TRUE(is_ipv4_mapped(parse("::ffff:192.0.2.1")));
  EXPECT_FALSE(is_ipv4_mapped(parse("::192.0.2.1")));
  EXPECT_FALSE(is_ipv4_mapped(parse("2001:db8::ffff:c000:201")));
}

}  // namespace
}  // namespace kestrum
