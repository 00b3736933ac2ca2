// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay and two built peers over loopback UDP, without NAT.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>

#include "relay/udp_socket.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

Child start_peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"kestrum-peer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::start(KESTRUM_PEER_BINARY, argv);
}

// The port a peer reports it registered from, or 0.
std::uint16_t registered_port(const Child& peer) {
  static const std::regex line(R"(registered with relay \S+ from port (\d+)\n)");
  std::smatch match;
  const std::string out = peer.out();
  if (!std::regex_search(out, match, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

TEST(PeerEndToEnd, TwoPeersAreIntroducedConnectAndExchangeMessages) {
  auto [relay, relay_port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr("Listening on port")) << relay.err();
  const std::string relay_address = fmt::format("127.0.0.1:{}", relay_port);

  Child a = start_peer({"--relay", relay_address, "--message", "hello from a"});
  ASSERT_TRUE(a.wait_for_stdout("registered with relay")) << a.out() << a.err();
  const std::uint16_t a_port = registered_port(a);
  ASSERT_NE(a_port, 0) << a.out();

  Child b = start_peer(
      {"-r", relay_address, "-c", fmt::format("127.0.0.1:{}", a_port), "-m", "hello from b"});
  ASSERT_TRUE(b.wait_for_stdout("message from")) << b.out() << b.err();
  ASSERT_TRUE(a.wait_for_stdout("message from")) << a.out() << a.err();
  const std::uint16_t b_port = registered_port(b);

  EXPECT_EQ(a.out(), fmt::format("registered with relay {0} from port {1}\n"
                                 "introduced to 127.0.0.1:{2} (nat={2})\n"
                                 "connected to 127.0.0.1:{2}\n"
                                 "message from 127.0.0.1:{2}: hello from b\n",
                                 relay_address, a_port, b_port));
  EXPECT_EQ(b.out(), fmt::format("registered with relay {0} from port {2}\n"
                                 "introduced to 127.0.0.1:{1} (nat={1})\n"
                                 "connected to 127.0.0.1:{1}\n"
                                 "message from 127.0.0.1:{1}: hello from a\n",
                                 relay_address, a_port, b_port));
  EXPECT_EQ(a.err() + b.err(), "");
  EXPECT_NE(relay.err().find(fmt::format("client 127.0.0.1:{0} (nat={0}) requested target: "
                                         "127.0.0.1:{1} (nat={1})",
                                         b_port, a_port)),
            std::string::npos)
      << relay.err();
}

TEST(PeerEndToEnd, ReportsHelpAndErrorsWithTheirExitStatus) {
  UdpSocket holder;
  ASSERT_EQ(holder.bind(0), 0);
  const std::uint16_t taken = holder.local_port();
  const std::uint16_t silent = free_udp_port();  // nothing answers there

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
