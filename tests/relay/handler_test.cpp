// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A client on its own loopback address. The handler is driven directly with
// the client's address as the datagram's source, so its replies really arrive.
struct Peer {
  explicit Peer(std::uint8_t last_octet) : ip{{127, 0, 0, last_octet}} {
    EXPECT_EQ(socket.bind(0, 0x7F000000u | last_octet), 0);
    port = socket.local_port();
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0x7F000000u | last_octet);
  }

  // The next datagram already delivered to this client, if any. Loopback
  // delivery is complete when `sendto` returns, so there is nothing to wait for.
  std::optional<Bytes> next() const {
    Bytes buffer(65536);
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  UdpSocket socket;
  Ipv4 ip;
  std::uint16_t port = 0;
  sockaddr_storage addr{};
};

Bytes u16(std::uint16_t value) { return {std::uint8_t(value >> 8), std::uint8_t(value)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes octets(Ipv4 ip) { return {ip.octets.begin(), ip.octets.end()}; }

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kestrum::testing::ensure_logging();
    ASSERT_EQ(relay.bind(0, INADDR_LOOPBACK), 0);
  }

  // Hands `data` to the handler as if it came from `from`; returns the log lines.
  Lines receive(const Peer& from, const Bytes& data) {
    StderrCapture capture;
    handle_packet(relay, connections, std::as_bytes(std::span(data.data(), data.size())),
                  from.addr);
    return log_lines(capture.take());
  }

  std::string client(const Peer& peer, std::uint16_t declared) {
    return fmt::format("client {}:{} (nat={})", peer.ip, declared, peer.port);
  }

  UdpSocket relay;
  Connections connections;
  Peer a{2};
  Peer b{3};
};

TEST_F(HandlerTest, ProbeIsEchoedUnchangedAndSilently) {
  for (const std::uint8_t value : Bytes{0x00, 0x5A, 0xFF}) {
    EXPECT_EQ(receive(a, {value}), Lines{});
    EXPECT_EQ(a.next(), Bytes{value});
  }
  EXPECT_TRUE(connections.empty());
}

TEST_F(HandlerTest, RegistrationRecordsDeclaredAndSourcePorts) {
  EXPECT_EQ(receive(a, u16(500)),
            Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port)});
  EXPECT_EQ(a.next(), std::nullopt);
  const Connection* entry = find_target(connections, a.ip, 500);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->nat_port, a.port);
}

// A declares 500, B declares 700 and has registered; A asks for B by its
// declared port. A learns B's ports and address first, then B learns A's.
TEST_F(HandlerTest, IntroductionDescribesEachSideToTheOther) {
  receive(b, u16(700));
  const Bytes request = cat({u16(500), octets(b.ip), u16(700)});

  EXPECT_EQ(receive(a, request),
            (Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                   fmt::format("INFO  kestrum] {} requested target: {}", client(a, 500),
                               fmt::format("127.0.0.3:700 (nat={})", b.port))}));
  EXPECT_EQ(a.next(), cat({u16(700), u16(b.port), octets(b.ip)}));
  EXPECT_EQ(b.next(), cat({u16(500), u16(a.port), octets(a.ip)}));
  EXPECT_EQ(a.next(), std::nullopt);
  EXPECT_EQ(b.next(), std::nullopt);
}

TEST_F(HandlerTest, TargetFoundByNatPortIsShownWithItsDeclaredPort) {
  receive(b, u16(700));
  receive(a, u16(500));
  EXPECT_EQ(receive(a, cat({u16(500), octets(b.ip), u16(b.port)})),
            Lines{fmt::format("INFO  kestrum] {} requested target: 127.0.0.3:700 (nat={})",
                              client(a, 500), b.port)});
  EXPECT_EQ(a.next(), cat({u16(700), u16(b.port), octets(b.ip)}));
  EXPECT_EQ(b.next(), cat({u16(500), u16(a.port), octets(a.ip)}));
}

TEST_F(HandlerTest, ClientAskingForItselfGetsItsOwnDescriptionTwice) {
  receive(a, u16(500));
  receive(a, cat({u16(500), octets(a.ip), u16(500)}));
  const Bytes self = cat({u16(500), u16(a.port), octets(a.ip)});
  EXPECT_EQ(a.next(), self);
  EXPECT_EQ(a.next(), self);
  EXPECT_EQ(a.next(), std::nullopt);
}

TEST_F(HandlerTest, UnknownTargetStillRegistersTheRequesterFirst) {
  EXPECT_EQ(receive(a, cat({u16(500), octets(b.ip), u16(700)})),
            (Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                   fmt::format("WARN  kestrum] {} requested unknown target: 127.0.0.3:700",
                               client(a, 500))}));
  EXPECT_NE(find_target(connections, a.ip, 500), nullptr);
  EXPECT_EQ(a.next(), std::nullopt);
  EXPECT_EQ(b.next(), std::nullopt);
}

TEST_F(HandlerTest, EveryOtherLengthIsIgnoredWithAWarning) {
  for (const std::size_t length : {0, 3, 4, 5, 6, 7, 9, 100, 4096}) {
    // Zeros would form a valid request in the first 8 bytes of a longer datagram.
    const Bytes data(length, 0);
    EXPECT_EQ(receive(a, data),
              Lines{fmt::format("WARN  kestrum] ignored packet of invalid length {} from "
                                "127.0.0.2:{}",
                                length, a.port)})
        << "length " << length;
  }
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(a.next(), std::nullopt);
}

TEST_F(HandlerTest, NonIpv4SourceIsIgnoredEntirely) {
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  StderrCapture capture;
  const Bytes probe{1};
  handle_packet(relay, connections, std::as_bytes(std::span(probe.data(), probe.size())), v6);
  EXPECT_EQ(capture.take(), "");
  EXPECT_TRUE(connections.empty());
}

}  // namespace
}  // namespace kestrum
