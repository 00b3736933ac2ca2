// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::peer {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::byte> raw(const Bytes& data) {
  std::vector<std::byte> out;
  for (const std::uint8_t b : data) out.push_back(std::byte{b});
  return out;
}

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

StunTransaction transaction(std::string_view text) {
  const Bytes id = hex(text);
  StunTransaction out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte{id.at(i)};
  return out;
}

const StunTransaction kOurs = transaction("0102030405060708090a0b0c");

// Debian's stun-server 0.97 (an RFC 3489 server) answering a request from
// 127.0.0.1:40404 with `kOurs`: MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS,
// XOR-MAPPED-ADDRESS, SERVER.
const Bytes kStund =
    hex("010100442112a4420102030405060708090a0b0c0001000800019dd47f00000100040008000187dc7f000001"
        "00050008000187e67f000002002000080001bcc65e12a44380220010566f766964612e6f726720302e393700");

// The sample IPv4 response of RFC 5769: SOFTWARE, XOR-MAPPED-ADDRESS of
// 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes kRfc5769 =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008"
        "0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
const StunTransaction kRfc5769Id = transaction("b7e7a701bc34d686fa87dfae");

// The sample IPv6 response of RFC 5769, to the same transaction:
// XOR-MAPPED-ADDRESS of [2001:db8:1234:5678:11:2233:4455:6677]:32853, its
// address xored with the magic cookie and the transaction id.
const Bytes kRfc5769Ipv6 =
    hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
        "00080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");

const std::string kHeader = "2112a4420102030405060708090a0b0c";
// A Binding success response to `kOurs` with `attributes` (hex), its length
// field set from them.
Bytes success(std::string_view attributes) {
  Bytes out = hex("0101");
  const auto length = static_cast<std::uint16_t>(attributes.size() / 2);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  const Bytes rest = hex(kHeader + std::string(attributes));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// 198.51.100.7:4001, plain and xored with the magic cookie.
constexpr std::string_view kMapped =
    "000100080001"
    "0fa1"
    "c6336407";
constexpr std::string_view kXorMapped =
    "002000080001"
    "2eb3"
    "e721c045";
// [2001:db8::7]:4001, xored with the magic cookie and `kOurs`, and plain.
constexpr std::string_view kXorMapped6 =
    "002000140002"
    "2eb3"
    "0113a9fa0102030405060708090a0b0b";
constexpr std::string_view kMapped6 =
    "000100140002"
    "0fa1"
    "20010db8000000000000000000000007";
// 203.0.113.9:5000, xored.
constexpr std::string_view kOtherXorMapped =
    "002000080001"
    "329a"
    "ea12d54b";

TEST(Stun, BindingRequestIsAHeaderWithTheMagicCookieAndTheTransaction) {
  const auto request = stun_binding_request(kOurs);
  Bytes bytes;
  for (const std::byte b : request) bytes.push_back(std::to_integer<std::uint8_t>(b));
  EXPECT_EQ(bytes, hex("00010000" + kHeader));
}

TEST(Stun, ReadsTheMappedAddressOfBothKindsOfServerAndIgnoresAnythingMalformed) {
  const Endpoint loopback{.ip = {{127, 0, 0, 1}}, .port = 40404};
  const Endpoint ours{.ip = {{198, 51, 100, 7}}, .port = 4001};
  const Endpoint other{.ip = {{203, 0, 113, 9}}, .port = 5000};
  const Endpoint ours6{
      .ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
      .port = 4001};
  Bytes wrong_cookie = kStund;
  wrong_cookie[4] ^= 1;
  Bytes error_response = kStund;
  error_response[1] = 0x11;
  Bytes request = kStund;
  request[0] = 0x00;
  Bytes long_length = kStund;
  long_length[3] += 4;
  Bytes short_length = kStund;
  short_length[3] -= 4;
  Bytes truncated = kStund;
  truncated.resize(truncated.size() - 4);
  struct Case {
    std::string_view name;
    Bytes data;
    StunTransaction transaction;
    std::optional<Endpoint> expected;
  };
  const Case cases[] = {
      {"stun-server 0.97", kStund, kOurs, loopback},
      {"RFC 5769 sample", kRfc5769, kRfc5769Id, Endpoint{.ip = {{192, 0, 2, 1}}, .port = 32853}},
      {"MAPPED-ADDRESS only (RFC 3489)", success(kMapped), kOurs, ours},
      {"XOR-MAPPED-ADDRESS only", success(kXorMapped), kOurs, ours},
      {"XOR-MAPPED-ADDRESS wins", success(std::string(kMapped) + std::string(kOtherXorMapped)),
       kOurs, other},
      {"the first of two", success(std::string(kOtherXorMapped) + std::string(kXorMapped)), kOurs,
       other},
      {"RFC 5769 IPv6 sample", kRfc5769Ipv6, kRfc5769Id,
       Endpoint{.ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11,
                                     0x22, 0x33, 0x44, 0x55, 0x66, 0x77}),
                .port = 32853}},
      {"RFC 5769 IPv6 sample, another transaction", kRfc5769Ipv6, kOurs, std::nullopt},
      {"IPv6 XOR-MAPPED-ADDRESS", success(kXorMapped6), kOurs, ours6},
      {"IPv6 MAPPED-ADDRESS (RFC 3489)", success(kMapped6), kOurs, ours6},
      {"IPv6 XOR-MAPPED-ADDRESS wins over IPv4 MAPPED-ADDRESS",
       success(std::string(kMapped) + std::string(kXorMapped6)), kOurs, ours6},
      {"IPv4 XOR-MAPPED-ADDRESS wins over IPv6 MAPPED-ADDRESS",
       success(std::string(kMapped6) + std::string(kXorMapped)), kOurs, ours},
      // The address xored with the cookie alone, not the transaction id too.
      {"IPv6 xored without the transaction id",
       success("0020001400022eb3"
               "0113a9fa000000000000000000000007"),
       kOurs,
       Endpoint{.ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                     0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0b}),
                .port = 4001}},
      // IPv4 has its own family: an IPv4-mapped IPv6 address is no address,
      // and a later attribute may still give one.
      {"IPv4-mapped IPv6 XOR-MAPPED-ADDRESS, then MAPPED-ADDRESS",
       success("0020001400022eb3"
               "2112a442010203040506f8f7cf396f0b" +
               std::string(kMapped)),
       kOurs, ours},
      {"IPv6 of 8 bytes",
       success("002000080002"
               "2eb3"
               "e721c045"),
       kOurs, std::nullopt},
      {"IPv4 of 20 bytes",
       success("002000140001"
               "2eb3"
               "0113a9fa0102030405060708090a0b0b"),
       kOurs, std::nullopt},
      {"IPv6 of 20 bytes cut to 16",
       success("002000100002"
               "2eb3"
               "0113a9fa0102030405060708"),
       kOurs, std::nullopt},
      {"another transaction", kStund, kRfc5769Id, std::nullopt},
      {"RFC 5769 sample, another transaction", kRfc5769, kOurs, std::nullopt},
      {"wrong magic cookie", wrong_cookie, kOurs, std::nullopt},
      {"error response", error_response, kOurs, std::nullopt},
      {"a request", request, kOurs, std::nullopt},
      {"length beyond the datagram", long_length, kOurs, std::nullopt},
      {"length short of the datagram", short_length, kOurs, std::nullopt},
      {"truncated", truncated, kOurs, std::nullopt},
      {"header only", success(""), kOurs, std::nullopt},
      {"header cut short", Bytes(kStund.begin(), kStund.begin() + 19), kOurs, std::nullopt},
      {"empty", {}, kOurs, std::nullopt},
      {"attribute beyond the message",
       success("0001000c0001"
               "0fa1"
               "c6336407"),
       kOurs, std::nullopt},
      {"attribute header cut short", success(std::string(kMapped) + "0001"), kOurs, std::nullopt},
      {"address of the wrong length",
       success("000100040001"
               "0fa1"),
       kOurs, std::nullopt},
      // An IPv4 address takes exactly 8 bytes: a longer one is no address,
      // and a later attribute may still give one.
      {"IPv4 XOR-MAPPED-ADDRESS of 12 bytes",
       success("0020000c0001"
               "2eb3"
               "e721c045"
               "00000000"),
       kOurs, std::nullopt},
      {"IPv4 XOR-MAPPED-ADDRESS of 12 bytes, then another",
       success("0020000c0001"
               "329a"
               "ea12d54b"
               "00000000" +
               std::string(kXorMapped)),
       kOurs, ours},
      {"unknown family",
       success("000100080003"
               "0fa1"
               "c6336407"),
       kOurs, std::nullopt},
      {"padding kept", success("8022000161000000" + std::string(kMapped)), kOurs, ours},
  };
  // An address is read from a server of its own family; where none is
  // expected, from a server of neither family.
  using enum Address::Family;
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(parse_stun_binding_response(raw(c.data), c.transaction, c.expected->ip.family()),
                c.expected)
          << c.name;
    } else {
      for (const Address::Family family : {ipv4, ipv6}) {
        EXPECT_EQ(parse_stun_binding_response(raw(c.data), c.transaction, family), std::nullopt)
            << c.name << (family == ipv4 ? " (IPv4 server)" : " (IPv6 server)");
      }
    }
  }
}

// A server answers with the address it saw the request come from, which is of
// its own family: an attribute of the other family is passed over, and a later
// one of the server's family still counts, MAPPED-ADDRESS included.
TEST(Stun, TakesOnlyAnAddressOfTheServersFamily) {
  const Endpoint ours{.ip = {{198, 51, 100, 7}}, .port = 4001};
  const Endpoint ours6{
      .ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
      .port = 4001};
  using enum Address::Family;
  struct Case {
    std::string_view name;
    Bytes data;
    Address::Family server;
    std::optional<Endpoint> expected;
  };
  const Case cases[] = {
      {"IPv4 server: IPv6 XOR-MAPPED-ADDRESS, then IPv4 MAPPED-ADDRESS",
       success(std::string(kXorMapped6) + std::string(kMapped)), ipv4, ours},
      {"IPv4 server: IPv6 XOR-MAPPED-ADDRESS, then IPv4 XOR-MAPPED-ADDRESS",
       success(std::string(kXorMapped6) + std::string(kXorMapped)), ipv4, ours},
      {"IPv4 server: IPv4 MAPPED-ADDRESS, then IPv6 XOR-MAPPED-ADDRESS",
       success(std::string(kMapped) + std::string(kXorMapped6)), ipv4, ours},
      {"IPv4 server: IPv6 only", success(std::string(kXorMapped6) + std::string(kMapped6)), ipv4,
       std::nullopt},
      {"IPv6 server: IPv4 XOR-MAPPED-ADDRESS, then IPv6 MAPPED-ADDRESS",
       success(std::string(kXorMapped) + std::string(kMapped6)), ipv6, ours6},
      {"IPv6 server: IPv4 XOR-MAPPED-ADDRESS, then IPv6 XOR-MAPPED-ADDRESS",
       success(std::string(kXorMapped) + std::string(kXorMapped6)), ipv6, ours6},
      {"IPv6 server: IPv6 MAPPED-ADDRESS, then IPv4 XOR-MAPPED-ADDRESS",
       success(std::string(kMapped6) + std::string(kXorMapped)), ipv6, ours6},
      {"IPv6 server: IPv4 only", success(std::string(kXorMapped) + std::string(kMapped)), ipv6,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_stun_binding_response(raw(c.data), kOurs, c.server), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::peer
