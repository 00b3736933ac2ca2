// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay and two built peers over loopback UDP, without NAT.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "peer/rendezvous.h"
#include "relay/udp_socket.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

Child start_peer(const std::vector<std::string>& args, const std::function<void()>& in_child = {}) {
  std::vector<std::string> argv{"kestrum-peer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::start(KESTRUM_PEER_BINARY, argv, {}, StderrTo::file, in_child);
}

// A pipe to a child's standard input.
struct InputPipe {
  int read_end = -1;
  int write_end = -1;

  InputPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read_end = ends[0];
      write_end = ends[1];
    }
  }
  ~InputPipe() {
    ::close(read_end);
    ::close(write_end);
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  // For Child::start: makes the read end the child's standard input.
  std::function<void()> as_stdin() const {
    return [fd = read_end] { ::dup2(fd, 0); };
  }
  void write(std::string_view text) const {
    ASSERT_EQ(::write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A client's registration with the relay, declaring its own port.
std::vector<std::uint8_t> registration(const UdpClient& client) {
  return {static_cast<std::uint8_t>(client.port >> 8), static_cast<std::uint8_t>(client.port)};
}

// A client's request to be introduced to 127.0.0.1:`port`.
std::vector<std::uint8_t> introduction_request(const UdpClient& client, std::uint16_t port) {
  return {static_cast<std::uint8_t>(client.port >> 8),
          static_cast<std::uint8_t>(client.port),
          127,
          0,
          0,
          1,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

// An introduction as the relay sends it, of the peer at `ip`:`port` (NAT-mapped to the same).
std::vector<std::uint8_t> introduction(const std::uint8_t (&ip)[4], std::uint16_t port) {
  const auto high = static_cast<std::uint8_t>(port >> 8);
  const auto low = static_cast<std::uint8_t>(port);
  return {high, low, high, low, ip[0], ip[1], ip[2], ip[3]};
}

// How many peer datagrams ("KESTRUMP...") have reached `client` so far. The
// peers send on loopback before they print, so once a line is printed the
// datagrams sent before it are already queued here.
int peer_datagrams(const UdpClient& client) {
  int count = 0;
  while (const auto datagram = client.receive(0ms)) {
    count += std::string_view(reinterpret_cast<const char*>(datagram->data()), datagram->size())
                 .starts_with("KESTRUMP");
  }
  return count;
}

// Plays the relay for a peer that has just started: reads its registration
// (which gives its port) and its first probe, and echoes the probe, with
// `offset` added to its byte. The peer's port, or 0.
std::uint16_t echo_first_probe(const UdpClient& fake_relay, std::uint8_t offset = 0) {
  std::uint16_t port = 0;
  for (int i = 0; i < 4; ++i) {
    const auto datagram = fake_relay.receive(5s);
    if (!datagram) return 0;
    if (datagram->size() == 2)
      port = static_cast<std::uint16_t>((*datagram)[0] << 8 | (*datagram)[1]);
    if (datagram->size() == 1 && port != 0) {
      fake_relay.send({static_cast<std::uint8_t>((*datagram)[0] + offset)}, port);
      return port;
    }
  }
  return 0;
}

// Whether an introduction request reaches `fake_relay` within 5 s, the
// other datagrams skipped but for probes, which it echoes as a relay does
// (every refresh of the peer is a probe) to `port` when it is given.
bool next_request(const UdpClient& fake_relay, std::uint16_t port = 0) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    const auto datagram =
        fake_relay.receive(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (datagram && datagram->size() == 8) return true;
    if (datagram && datagram->size() == 1 && port != 0) fake_relay.send(*datagram, port);
  }
  return false;
}

// Echoes every probe that reaches `fake_relay` to `port` for `time`, as a
// relay does, skipping the other datagrams.
void echo_probes_for(const UdpClient& fake_relay, std::uint16_t port,
                     std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    const auto datagram =
        fake_relay.receive(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (datagram && datagram->size() == 1) fake_relay.send(*datagram, port);
  }
}

// The port a peer reports it registered from, or 0.
std::uint16_t registered_port(const Child& peer) {
  static const std::regex line(R"(registered with relay \S+ from port (\d+)\n)");
  std::smatch match;
  const std::string out = peer.out();
  if (!std::regex_search(out, match, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// The tests that need a relay get one on loopback.
class PeerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.process.wait_for_stderr("Listening on port")) << relay_.process.err();
  }

  // A peer with no target, started and registered, and its declared port.
  std::pair<Child, std::uint16_t> registered_peer(const std::function<void()>& in_child = {}) {
    Child peer = start_peer({"--relay", relay_address_}, in_child);
    EXPECT_TRUE(peer.wait_for_stdout("registered with relay")) << peer.out() << peer.err();
    const std::uint16_t port = registered_port(peer);
    return {std::move(peer), port};
  }

  Relay relay_ = start_relay();
  const std::string relay_address_ = fmt::format("127.0.0.1:{}", relay_.port);
};

TEST_F(PeerEndToEnd, TwoPeersAreIntroducedConnectAndExchangeMessages) {
  Child a = start_peer({"--relay", relay_address_, "--message", "hello from a"});
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();
  const std::uint16_t a_port = registered_port(a);
  ASSERT_NE(a_port, 0) << a.out();

  Child b = start_peer(
      {"-r", relay_address_, "-c", fmt::format("127.0.0.1:{}", a_port), "-m", "hello from b"});
  ASSERT_TRUE(b.wait_for_stdout("message from")) << b.out() << b.err();
  ASSERT_TRUE(a.wait_for_stdout("message from")) << a.out() << a.err();
  const std::uint16_t b_port = registered_port(b);

  EXPECT_EQ(a.out(), fmt::format("registered with relay {0} from port {1}\n"
                                 "introduced to 127.0.0.1:{2} (nat={2})\n"
                                 "connected to 127.0.0.1:{2}\n"
                                 "message from 127.0.0.1:{2}: hello from b\n",
                                 relay_address_, a_port, b_port));
  EXPECT_EQ(b.out(), fmt::format("registered with relay {0} from port {2}\n"
                                 "introduced to 127.0.0.1:{1} (nat={1})\n"
                                 "connected to 127.0.0.1:{1}\n"
                                 "message from 127.0.0.1:{1}: hello from a\n",
                                 relay_address_, a_port, b_port));
  EXPECT_EQ(a.err() + b.err(), "");
  EXPECT_NE(
      relay_.process.err().find(fmt::format("client 127.0.0.1:{0} (nat={0}) requested target: "
                                            "127.0.0.1:{1} (nat={1})",
                                            b_port, a_port)),
      std::string::npos)
      << relay_.process.err();
}

// A peer told the relay's other loopback address takes only replies from
// there, as one behind a NAT that filters by source would: it registers, and
// two such peers are introduced and connect.
TEST_F(PeerEndToEnd, PeersAskingAtTheRelaysOtherAddressRegisterAndConnect) {
  const std::string other = fmt::format("127.0.0.5:{}", relay_.port);
  Child a = start_peer({"--relay", other});
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();
  const std::uint16_t a_port = registered_port(a);
  ASSERT_NE(a_port, 0) << a.out();
  EXPECT_EQ(a.out(), fmt::format("registered with relay {} from port {}\n", other, a_port));

  Child b = start_peer({"--relay", other, "--connect", fmt::format("127.0.0.1:{}", a_port)});
  EXPECT_TRUE(b.wait_for_stdout("connected to")) << b.out() << b.err();
  EXPECT_TRUE(a.wait_for_stdout("connected to")) << a.out() << a.err();
  EXPECT_EQ(a.err() + b.err(), "");
}

TEST_F(PeerEndToEnd, AnotherPeerAskingForAConnectedPeerIsRefusedAndGetsNothing) {
  InputPipe a_input;
  auto [a, a_port] = registered_peer(a_input.as_stdin());
  Child b = start_peer({"-r", relay_address_, "-c", fmt::format("127.0.0.1:{}", a_port)});
  ASSERT_TRUE(a.wait_for_stdout("connected to")) << a.out() << a.err();
  ASSERT_TRUE(b.wait_for_stdout("connected to")) << b.out() << b.err();

  const UdpClient intruder(2);
  intruder.send(registration(intruder), relay_.port);
  intruder.send(introduction_request(intruder, a_port), relay_.port);
  const std::string refused =
      fmt::format("refused introduction to 127.0.0.2:{0} (nat={0})\n", intruder.port);
  ASSERT_TRUE(a.wait_for_stdout(refused)) << a.out();

  a_input.write("secret for b\n");
  ASSERT_TRUE(b.wait_for_stdout(": secret for b\n")) << b.out() << b.err();
  EXPECT_EQ(peer_datagrams(intruder), 0);
  EXPECT_EQ(a.out().find("message from"), std::string::npos) << a.out();
  EXPECT_EQ(a.err() + b.err(), "");
}

TEST_F(PeerEndToEnd, APeerWaitingForItsTargetRefusesAnyoneElse) {
  const std::uint16_t target_port = free_udp_port();

  Child a = start_peer({"--relay", relay_address_, "--connect",
                        fmt::format("127.0.0.1:{}", target_port), "--message", "secret for t"});
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();
  const std::uint16_t a_port = registered_port(a);

  // Declares the target's port, but from another address.
  UdpClient intruder(2);
  intruder.port = target_port;
  intruder.send(registration(intruder), relay_.port);
  intruder.send(introduction_request(intruder, a_port), relay_.port);
  ASSERT_TRUE(a.wait_for_stdout("refused introduction to 127.0.0.2")) << a.out();

  Child t = start_peer({"--relay", relay_address_, "--port", fmt::format("{}", target_port)});
  ASSERT_TRUE(t.wait_for_stdout(": secret for t\n")) << t.out() << t.err();
  EXPECT_EQ(peer_datagrams(intruder), 0);
  EXPECT_NE(a.out().find(fmt::format("introduced to 127.0.0.1:{0} (nat={0})\n"
                                     "connected to 127.0.0.1:{0}\n",
                                     target_port)),
            std::string::npos)
      << a.out();
}

TEST_F(PeerEndToEnd, AForgedIntroductionGetsOnePunchAndLaterOnesNone) {
  // The test plays the relay (the fixture's is not used): it answers the probe
  // and introduces two victims.
  const UdpClient fake_relay(1);
  const UdpClient victim(3);
  const UdpClient later_victim(4);
  Child a = start_peer({"--relay", fmt::format("127.0.0.1:{}", fake_relay.port)});
  const std::uint16_t a_port = echo_first_probe(fake_relay);
  ASSERT_NE(a_port, 0);
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();

  fake_relay.send(introduction(victim.octets, victim.port), a_port);
  ASSERT_TRUE(a.wait_for_stdout("introduced to 127.0.0.3")) << a.out();
  for (int i = 0; i < 20; ++i) {
    fake_relay.send(introduction(later_victim.octets, later_victim.port), a_port);
    fake_relay.send(introduction(victim.octets, victim.port), a_port);
  }
  ASSERT_TRUE(a.wait_for_stdout("no direct path to 127.0.0.3", 10s)) << a.out();
  EXPECT_EQ(peer_datagrams(victim), 25);
  EXPECT_EQ(peer_datagrams(later_victim), 0);
  EXPECT_NE(a.out().find(fmt::format("refused introduction to 127.0.0.4:{0} (nat={0})\n",
                                     later_victim.port)),
            std::string::npos)
      << a.out();
}

// Introductions of endpoints no peer can be at, which only a forger sends,
// are refused and use up nothing: the first peer taken is the genuine one
// after them.
TEST_F(PeerEndToEnd, AnIntroductionOfAnEndpointNoPeerCanBeAtIsRefused) {
  const UdpClient fake_relay(1);
  const UdpClient victim(3);
  Child a = start_peer({"--relay", fmt::format("127.0.0.1:{}", fake_relay.port)});
  const std::uint16_t a_port = echo_first_probe(fake_relay);
  ASSERT_NE(a_port, 0);
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();

  struct Case {
    std::uint8_t ip[4];
    std::uint16_t nat_port;
    std::string line;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 4001, "refused introduction to 0.0.0.0:4001 (nat=4001)\n"},
      {{224, 0, 0, 1}, 4001, "refused introduction to 224.0.0.1:4001 (nat=4001)\n"},
      {{255, 255, 255, 255}, 4001, "refused introduction to 255.255.255.255:4001 (nat=4001)\n"},
      {{127, 0, 0, 3},
       0,
       fmt::format("refused introduction to 127.0.0.3:{} (nat=0)\n", victim.port)},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> forged = introduction(c.ip, c.nat_port);
    if (c.nat_port == 0) {
      forged = introduction(victim.octets, victim.port);
      forged[2] = forged[3] = 0;
    }
    fake_relay.send(forged, a_port);
    EXPECT_TRUE(a.wait_for_stdout(c.line)) << a.out();
  }
  fake_relay.send(introduction(victim.octets, victim.port), a_port);
  EXPECT_TRUE(
      a.wait_for_stdout(fmt::format("introduced to 127.0.0.3:{0} (nat={0})\n", victim.port)))
      << a.out();
  // The punch's first hello leaves after that line, not before it.
  const auto hello = victim.receive(5s);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(hello->data()), hello->size())
                  .starts_with("KESTRUMP"));
}

// A one-byte datagram from the relay's endpoint is its echo only when it
// carries the byte of the peer's probe.
TEST_F(PeerEndToEnd, AOneByteDatagramOtherThanItsProbesByteIsNoEcho) {
  const UdpClient fake_relay(1);
  Child a = start_peer({"--relay", fmt::format("127.0.0.1:{}", fake_relay.port)});
  const std::uint16_t a_port = echo_first_probe(fake_relay, 1);
  ASSERT_NE(a_port, 0);
  // Every later probe is answered with every byte but its own.
  for (int i = 0; i < 8; ++i) {
    const auto datagram = fake_relay.receive(1s);
    if (!datagram) break;
    if (datagram->size() != 1) continue;
    for (int offset = 1; offset < 256; ++offset) {
      fake_relay.send({static_cast<std::uint8_t>((*datagram)[0] + offset)}, a_port);
    }
  }
  const std::optional<int> status = a.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(a.out(), "");
  EXPECT_EQ(a.err(),
            fmt::format("kestrum-peer: no answer from relay 127.0.0.1:{} within 3 seconds\n",
                        fake_relay.port));
}

// Someone who can forge the relay's address introduces the target at a wrong
// NAT-mapped port before the relay's own introduction: the peer punches both,
// keeps asking meanwhile, and connects to the one that answers.
TEST_F(PeerEndToEnd, AForgedIntroductionOfTheTargetBeforeTheGenuineOneStillConnects) {
  const UdpClient fake_relay(1);
  const UdpClient target(5);
  const UdpClient wrong(5);  // the forged NAT-mapped port: nothing answers there
  Child a = start_peer({"--relay", fmt::format("127.0.0.1:{}", fake_relay.port), "--connect",
                        fmt::format("127.0.0.5:{}", target.port), "--message", "for the target"});
  const std::uint16_t a_port = echo_first_probe(fake_relay);
  ASSERT_NE(a_port, 0);
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();

  std::vector<std::uint8_t> forged = introduction(target.octets, target.port);
  forged[2] = static_cast<std::uint8_t>(wrong.port >> 8);
  forged[3] = static_cast<std::uint8_t>(wrong.port);
  ASSERT_TRUE(next_request(fake_relay, a_port));
  fake_relay.send(forged, a_port);
  ASSERT_TRUE(a.wait_for_stdout(
      fmt::format("introduced to 127.0.0.5:{} (nat={})\n", target.port, wrong.port)))
      << a.out();

  // The next request gets the genuine introduction.
  ASSERT_TRUE(next_request(fake_relay, a_port));
  fake_relay.send(introduction(target.octets, target.port), a_port);
  const auto hello = target.receive(5s);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "KESTRUMPH");
  target.send(bytes("KESTRUMPA"), a_port);
  ASSERT_TRUE(a.wait_for_stdout(fmt::format("connected to 127.0.0.5:{}\n", target.port)))
      << a.out();
  std::optional<std::vector<std::uint8_t>> message;
  while ((message = target.receive(5s)) && message->size() == 9) {
  }
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::string(message->begin(), message->end()), "KESTRUMPMfor the target");

  // The forged candidate is dropped: its punch does not run out into "no
  // direct path", and it got no more than one punch. Meanwhile the relay
  // echoes the probes of the refreshes.
  echo_probes_for(fake_relay, a_port, 6s);
  EXPECT_FALSE(a.wait_for_stdout("no direct path", 10ms)) << a.out();
  EXPECT_LE(peer_datagrams(wrong), 25);
  EXPECT_EQ(a.out(), fmt::format("registered with relay 127.0.0.1:{0} from port {1}\n"
                                 "introduced to 127.0.0.5:{2} (nat={3})\n"
                                 "introduced to 127.0.0.5:{2} (nat={2})\n"
                                 "connected to 127.0.0.5:{2}\n",
                                 fake_relay.port, a_port, target.port, wrong.port));
  EXPECT_EQ(a.err(), "");
}

// More forged introductions of the target than punches run at once: the
// first eight are punched, the ninth and the genuine one left out, and the
// genuine one, introduced again by a later request, is punched once there
// is room, and connects.
TEST_F(PeerEndToEnd, AFloodOfForgedIntroductionsOfTheTargetDelaysTheGenuineOneOnly) {
  const UdpClient fake_relay(1);
  const UdpClient target(5);
  std::vector<std::unique_ptr<UdpClient>> wrong;  // forged NAT-mapped ports
  for (int i = 0; i < 9; ++i) wrong.push_back(std::make_unique<UdpClient>(5));
  Child a = start_peer({"--relay", fmt::format("127.0.0.1:{}", fake_relay.port), "--connect",
                        fmt::format("127.0.0.5:{}", target.port)});
  const std::uint16_t a_port = echo_first_probe(fake_relay);
  ASSERT_NE(a_port, 0);
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();

  ASSERT_TRUE(next_request(fake_relay));
  for (const auto& forged_port : wrong) {
    std::vector<std::uint8_t> forged = introduction(target.octets, target.port);
    forged[2] = static_cast<std::uint8_t>(forged_port->port >> 8);
    forged[3] = static_cast<std::uint8_t>(forged_port->port);
    fake_relay.send(forged, a_port);
  }
  // Every request, this one too, gets the genuine introduction, until the
  // target hears a hello.
  std::optional<std::vector<std::uint8_t>> hello;
  for (int request = 0; request < 8 && !hello; ++request) {
    if (request > 0) {
      ASSERT_TRUE(next_request(fake_relay, a_port)) << a.out();
    }
    fake_relay.send(introduction(target.octets, target.port), a_port);
    hello = target.receive(1s);
  }
  ASSERT_TRUE(hello.has_value()) << a.out();
  target.send(bytes("KESTRUMPA"), a_port);
  ASSERT_TRUE(a.wait_for_stdout(fmt::format("connected to 127.0.0.5:{}\n", target.port)))
      << a.out();

  std::string expected =
      fmt::format("registered with relay 127.0.0.1:{} from port {}\n", fake_relay.port, a_port);
  for (int i = 0; i < 8; ++i) {
    expected += fmt::format("introduced to 127.0.0.5:{} (nat={})\n", target.port, wrong[i]->port);
  }
  for (int i = 0; i < 8; ++i) {
    expected += fmt::format("no direct path to 127.0.0.5:{} within 5 seconds\n", wrong[i]->port);
  }
  expected += fmt::format("introduced to 127.0.0.5:{0} (nat={0})\nconnected to 127.0.0.5:{0}\n",
                          target.port);
  EXPECT_EQ(a.out(), expected);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(peer_datagrams(*wrong[i]), 25) << i;
  EXPECT_EQ(peer_datagrams(*wrong[8]), 0);
}

TEST_F(PeerEndToEnd, SaysWhichLinesItCannotSendOrKeep) {
  InputPipe a_input;
  auto [a, a_port] = registered_peer(a_input.as_stdin());

  std::string lines;
  for (int i = 1; i <= 66; ++i) lines += fmt::format("line {}\n", i);
  a_input.write(lines + std::string(5000, 'x') + "\n");
  const std::string expected_err =
      "kestrum-peer: line not sent: 64 lines already wait for the connection\n"
      "kestrum-peer: line not sent: 64 lines already wait for the connection\n"
      "kestrum-peer: line of 5000 bytes not sent: at most 1223\n";
  ASSERT_TRUE(a.wait_for_stderr(expected_err)) << a.err();

  Child b =
      start_peer({"-r", relay_address_, "-c", fmt::format("127.0.0.1:{}", registered_port(a))});
  ASSERT_TRUE(b.wait_for_stdout(": line 64\n")) << b.out() << b.err();
  EXPECT_NE(b.out().find(": line 1\n"), std::string::npos) << b.out();
  EXPECT_EQ(a.err(), expected_err);
}

TEST_F(PeerEndToEnd, AClosedStandardInputIsNullAndNotTheSocket) {
  auto [a, a_port] = registered_peer([] { ::close(0); });
  ASSERT_NE(a_port, 0) << a.out() << a.err();
  char target[64] = {};
  const std::string fd0 = fmt::format("/proc/{}/fd/0", a.pid());
  ASSERT_GT(::readlink(fd0.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
}

// A STUN server's Binding success response to `request` naming 127.0.0.1:`port`
// in XOR-MAPPED-ADDRESS, or with `transaction_offset` added to the
// transaction id's last byte, an answer to some other request.
std::vector<std::uint8_t> stun_response(const std::vector<std::uint8_t>& request,
                                        std::uint16_t port, std::uint8_t transaction_offset = 0) {
  std::vector<std::uint8_t> out(request.begin(), request.begin() + 20);
  out[0] = 0x01;
  out[3] = 12;
  out[19] = static_cast<std::uint8_t>(out[19] + transaction_offset);
  const auto xport = static_cast<std::uint16_t>(port ^ 0x2112);
  const std::vector<std::uint8_t> attribute = {0x00,
                                               0x20,
                                               0x00,
                                               0x08,
                                               0x00,
                                               0x01,
                                               static_cast<std::uint8_t>(xport >> 8),
                                               static_cast<std::uint8_t>(xport),
                                               0x7F ^ 0x21,
                                               0x00 ^ 0x12,
                                               0x00 ^ 0xA4,
                                               0x01 ^ 0x42};
  out.insert(out.end(), attribute.begin(), attribute.end());
  return out;
}

TEST_F(PeerEndToEnd, PrintsThePublicAddressFromTheStunServerBeforeAnythingElse) {
  const UdpClient stun(1);
  const std::uint16_t port = free_udp_port();
  Child peer = start_peer({"--relay", relay_address_, "--port", std::to_string(port), "--stun",
                           fmt::format("127.0.0.1:{}", stun.port)});
  const auto first = stun.receive();
  ASSERT_TRUE(first) << peer.err();
  ASSERT_EQ(first->size(), 20u);
  EXPECT_EQ(std::vector(first->begin(), first->begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  // An answer to another request is ignored, and the same request comes again.
  stun.send(stun_response(*first, 1, 1), port);
  const auto again = stun.receive();
  ASSERT_TRUE(again) << peer.err();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(peer.out(), "");  // the relay's answer waits for the public address

  stun.send(stun_response(*again, port), port);
  ASSERT_TRUE(peer.wait_for_stdout("registered with relay")) << peer.out() << peer.err();
  EXPECT_EQ(peer.out(), fmt::format("public address 127.0.0.1:{}\n"
                                    "registered with relay {} from port {}\n",
                                    port, relay_address_, port));
}

// Answers the Binding requests that reach `stun` with 127.0.0.1:`port` until
// `peer`, bound to that port, has its public address. A late request of an
// earlier peer gets an answer too, which `peer` ignores as another's.
void answer_stun(const UdpClient& stun, std::uint16_t port, Child& peer) {
  for (int i = 0; i < 10 && peer.out().find("public address") == std::string::npos; ++i) {
    if (const auto request = stun.receive(1s)) {
      stun.send(stun_response(*request, port), port);
      (void)peer.wait_for_stdout("public address", 200ms);
    }
  }
  ASSERT_NE(peer.out().find("public address"), std::string::npos) << peer.err();
}

// Two IPv4 relays and two IPv6 ones with a STUN server of IPv4 only: the
// IPv6 set, which has no public address to place its home, is left out with
// a warning, and the peer registers over IPv4 at its home there.
TEST(PeerSetEndToEnd, LeavesOutTheSetOfAFamilyTheStunServerDoesNotHave) {
  Relay relays[2] = {start_relay(), start_relay()};
  std::vector<std::string> args;
  std::vector<peer::Endpoint> set;
  for (Relay& relay : relays) {
    ASSERT_TRUE(relay.process.wait_for_stderr("Listening on port")) << relay.process.err();
    set.push_back({.ip = {{127, 0, 0, 1}}, .port = relay.port});
    args.insert(args.end(), {"--relay", fmt::format("127.0.0.1:{}", relay.port), "--relay",
                             fmt::format("[2001:db8::1]:{}", relay.port)});
  }
  const peer::Endpoint home = peer::rendezvous_order(set, {{127, 0, 0, 1}})[0];
  const UdpClient stun(1);
  const std::uint16_t port = free_udp_port();
  args.insert(args.end(),
              {"--port", std::to_string(port), "--stun", fmt::format("127.0.0.1:{}", stun.port)});
  Child peer = start_peer(args);
  answer_stun(stun, port, peer);
  ASSERT_TRUE(peer.wait_for_stdout("registered with relay")) << peer.out() << peer.err();
  EXPECT_EQ(peer.out(), fmt::format("public address 127.0.0.1:{}\n"
                                    "registered with relay {} from port {}\n",
                                    port, peer::to_string(home), port));
  EXPECT_EQ(peer.err(),
            "kestrum-peer: leaving out the 2 IPv6 relays: STUN server host '127.0.0.1' has no "
            "IPv6 address, which a set of 2 IPv6 relays needs\n");
}

// Three relays on loopback and peers that share its one public address, so
// one home: each registers there only, moves on when it stops, and finds the
// others through the next relay.
TEST(PeerSetEndToEnd, PeersMeetAtTheirHomeAndMoveOnWhenItStops) {
  Relay relays[3] = {start_relay(), start_relay(), start_relay()};
  std::vector<std::string> set_args;
  std::vector<peer::Endpoint> set;
  for (Relay& relay : relays) {
    ASSERT_TRUE(relay.process.wait_for_stderr("Listening on port")) << relay.process.err();
    set.push_back({.ip = {{127, 0, 0, 1}}, .port = relay.port});
    set_args.insert(set_args.end(), {"--relay", fmt::format("127.0.0.1:{}", relay.port)});
  }
  const std::vector<peer::Endpoint> order = peer::rendezvous_order(set, {{127, 0, 0, 1}});
  const auto index_of = [&](const peer::Endpoint& relay) {
    return std::ranges::find(set, relay) - set.begin();
  };
  Relay& home = relays[index_of(order[0])];
  const UdpClient stun(1);
  const auto start_set_peer = [&](std::uint16_t port, std::vector<std::string> more) {
    std::vector<std::string> args = set_args;
    args.insert(args.end(),
                {"--port", std::to_string(port), "--stun", fmt::format("127.0.0.1:{}", stun.port)});
    args.insert(args.end(), more.begin(), more.end());
    Child peer = start_peer(args);
    answer_stun(stun, port, peer);
    return peer;
  };

  const std::uint16_t target_port = free_udp_port();
  Child target = start_set_peer(target_port, {});
  ASSERT_TRUE(target.wait_for_stdout("registered with relay")) << target.out() << target.err();
  EXPECT_EQ(target.out(), fmt::format("public address 127.0.0.1:{}\n"
                                      "registered with relay {} from port {}\n",
                                      target_port, peer::to_string(order[0]), target_port));
  const std::string registered = fmt::format("setting mapping: 127.0.0.1:{} ", target_port);
  EXPECT_TRUE(home.process.wait_for_stderr(registered)) << home.process.err();
  for (Relay& relay : relays) {
    if (&relay != &home) {
      EXPECT_EQ(relay.process.err().find(registered), std::string::npos);
    }
  }

  const std::uint16_t first_port = free_udp_port();
  Child first = start_set_peer(first_port, {"--connect", fmt::format("127.0.0.1:{}", target_port)});
  ASSERT_TRUE(first.wait_for_stdout("connected to")) << first.out() << first.err();

  // A second target, which takes the peer that comes next.
  const std::uint16_t idle_port = free_udp_port();
  Child idle = start_set_peer(idle_port, {});
  ASSERT_TRUE(idle.wait_for_stdout("registered with relay")) << idle.out() << idle.err();

  // Home stops: the targets move to their second relay.
  home.process.signal(SIGTERM);
  ASSERT_TRUE(home.process.wait(5s));
  for (Child* moved : {&target, &idle}) {
    ASSERT_TRUE(moved->wait_for_stdout(
        fmt::format("registered with relay {} from port", peer::to_string(order[1])), 15s))
        << moved->out() << moved->err();
    EXPECT_NE(moved->out().find(fmt::format("no answer from relay {} within 3 seconds\n",
                                            peer::to_string(order[0]))),
              std::string::npos);
  }

  // A new peer finds it there: its request to the stopped home brings nothing,
  // the next goes to the second relay.
  const std::uint16_t second_port = free_udp_port();
  Child second = start_set_peer(second_port, {"--connect", fmt::format("127.0.0.1:{}", idle_port)});
  ASSERT_TRUE(second.wait_for_stdout(fmt::format("connected to 127.0.0.1:{}", idle_port), 20s))
      << second.out() << second.err();

  // With every relay stopped, the target gives up once each has failed in turn.
  for (Relay& relay : relays) {
    if (&relay != &home) relay.process.signal(SIGTERM);
  }
  const std::optional<int> status = target.wait(30s);
  ASSERT_TRUE(status) << target.out();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(target.err(),
            "kestrum-peer: no answer from any of the 3 relays within 3 seconds each\n");
}

TEST_F(PeerEndToEnd, ReportsHelpAndErrorsWithTheirExitStatus) {
  UdpSocket holder;
  ASSERT_EQ(holder.bind(0).code, 0);
  const std::uint16_t taken = holder.local_port();
  const std::uint16_t silent = free_udp_port();  // nothing answers there
  std::vector<std::string> too_many;
  for (std::size_t i = 0; i <= peer::kMaxRelays; ++i) {
    too_many.insert(too_many.end(), {"--relay", fmt::format("127.0.1.{}:9", i)});
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: kestrum-peer --relay HOST:PORT", ""},
      {{"--relay", "127.0.0.1"},
       1,
       "",
       "kestrum-peer: invalid relay address '127.0.0.1': expected HOST:PORT\n"
       "Try 'kestrum-peer --help' for more information.\n"},
      {{"--relay", "127.0.0.1:14763", "--port", fmt::format("{}", taken)},
       1,
       "",
       fmt::format("kestrum-peer: cannot bind UDP port {}: Address already in use\n", taken)},
      {{"--relay", fmt::format("127.0.0.1:{}", silent)},
       1,
       "",
       fmt::format("kestrum-peer: no answer from relay 127.0.0.1:{} within 3 seconds\n", silent)},
      {{"--relay", "127.0.0.1:1", "--relay", "127.0.0.1:2", "-r", "127.0.0.1:1"},
       1,
       "",
       "kestrum-peer: a set of 2 relays needs --stun: the public address picks the relay\n"},
      {too_many, 1, "", "kestrum-peer: a set of 65 relays is more than 64\n"},
      {{"--relay", "0.0.0.0:14763"},
       1,
       "",
       "kestrum-peer: relay 0.0.0.0:14763 is not a unicast address\n"},
      {{"--relay", "127.0.0.1:14763", "--stun", "224.0.0.1"},
       1,
       "",
       "kestrum-peer: STUN server 224.0.0.1:3478 is not a unicast address\n"},
      {{"--relay", "127.0.0.1:14763", "--turn", "224.0.0.1:3478", "--turn-user", "u"},
       1,
       "",
       "kestrum-peer: TURN server 224.0.0.1:3478 is not a unicast address\n"},
      {{"--relay", "127.0.0.1:14763", "--turn", "127.0.0.1:3478", "--turn-user", "u",
        "--turn-password-file", "/nonexistent/turn-password"},
       1,
       "",
       "kestrum-peer: cannot read the TURN password from '/nonexistent/turn-password'\n"},
      // IPv6: bracketed addresses, and what each family of relays needs.
      {{"--relay", "[fe80::1%eth0]:14763"},
       1,
       "",
       "kestrum-peer: invalid relay address '[fe80::1%eth0]:14763': no IPv6 zone ('%eth0') is "
       "taken: an endpoint names no interface\n"
       "Try 'kestrum-peer --help' for more information.\n"},
      {{"--relay", "[::]:14763"},
       1,
       "",
       "kestrum-peer: relay [::]:14763 is not a unicast address\n"},
      {{"--relay", "127.0.0.1:14763", "--connect", "[2001:db8::7]:4002"},
       1,
       "",
       "kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002\n"},
      {{"--relay", "[::1]:1", "--relay", "[::1]:2"},
       1,
       "",
       "kestrum-peer: a set of 2 relays needs --stun: the public address picks the relay\n"},
      // A family with a set and no STUN server of its own is left out; an
      // error only when no family is left.
      {{"--relay", "127.0.0.1:1", "--relay", "[::1]:1", "--relay", "[::1]:2", "--connect",
        "[2001:db8::7]:4002"},
       1,
       "",
       "kestrum-peer: leaving out the 2 IPv6 relays: a set of 2 IPv6 relays needs --stun: the "
       "public address picks the relay\n"
       "kestrum-peer: no IPv6 relay to ask for the peer [2001:db8::7]:4002\n"},
      {{"--relay", "127.0.0.1:1", "--relay", "127.0.0.1:2", "--relay", "[::1]:1", "--relay",
        "[::1]:2"},
       1,
       "",
       "kestrum-peer: a set of 2 IPv4 relays needs --stun: the public address picks the relay\n"},
      {{"--relay", "[::1]:1", "--relay", "[::1]:2", "--stun", "127.0.0.1"},
       1,
       "",
       "kestrum-peer: STUN server host '127.0.0.1' has no IPv6 address, which a set of 2 relays "
       "needs\n"},
      {{"--relay", "[::1]:14763", "--stun", "127.0.0.1"},
       1,
       "",
       "kestrum-peer: STUN server host '127.0.0.1' has no IPv6 address, as the relays have\n"},
      {{"--relay", "[::1]:14763", "--stun", "[ff02::1]"},
       1,
       "",
       "kestrum-peer: STUN server [ff02::1]:3478 is not a unicast address\n"},
      {{"--relay", "127.0.0.1:14763", "--turn", "[ff02::1]:3478", "--turn-user", "u"},
       1,
       "",
       "kestrum-peer: TURN server [ff02::1]:3478 is not a unicast address\n"},
      {{"--relay", "127.0.0.1:14763", "--turn-password", "secret"},
       1,
       "",
       "kestrum-peer: no --turn-password: a command line is visible to every user of the host; "
       "use --turn-password-file FILE or KESTRUM_TURN_PASSWORD\n"
       "Try 'kestrum-peer --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    Child peer = start_peer(c.args);
    const std::optional<int> status = peer.wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.args[0];
    EXPECT_TRUE(peer.out().starts_with(c.out)) << peer.out();
    EXPECT_EQ(peer.err(), c.err);
  }
}

}  // namespace
}  // namespace kestrum::testing
