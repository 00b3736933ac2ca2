// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace kestrum::peer {
namespace {

ParsedOptions parse(std::vector<std::string_view> args) { return parse_peer_options(args); }

TEST(PeerOptions, AcceptsEverySpelling) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<RelayName> relays;
    std::uint16_t port;
    std::optional<Endpoint> connect;
    std::optional<std::string> message;
    std::string stun_host = {};
    std::uint16_t stun_port = kStunPort;
  };
  const Endpoint peer{.ip = {{203, 0, 113, 7}}, .port = 4002};
  const Endpoint peer6{
      .ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
      .port = 4002};
  const Case cases[] = {
      {{"--relay", "198.51.100.1:14763"}, {{"198.51.100.1", 14763}}, 0, {}, {}},
      {{"--relay=relay.example:1"}, {{"relay.example", 1}}, 0, {}, {}},
      {{"-r", "localhost:65535", "-p", "4001"}, {{"localhost", 65535}}, 4001, {}, {}},
      {{"-rlocalhost:9", "--port=00080"}, {{"localhost", 9}}, 80, {}, {}},
      {{"-rlocalhost:9", "-p0081"}, {{"localhost", 9}}, 81, {}, {}},
      {{"-r", "h:5", "-c", "203.0.113.7:4002", "-m", "hi there"}, {{"h", 5}}, 0, peer, "hi there"},
      {{"--connect=203.0.113.7:4002", "--message=", "--relay", "h:5"}, {{"h", 5}}, 0, peer, ""},
      // Each --relay adds one to the set; a name without a port is looked up
      // as SRV records.
      {{"-r", "first:1", "-r", "second:2", "--"}, {{"first", 1}, {"second", 2}}, 0, {}, {}},
      {{"-r", "relays.example", "-r", "h:5", "--relay=relays.example"},
       {{"relays.example", {}}, {"h", 5}, {"relays.example", {}}},
       0,
       {},
       {}},
      {{"-r", "h:5", "-m", "--port"},
       {{"h", 5}},
       0,
       {},
       "--port"},  // a value may look like an option
      {{"-r", "h:5", "--stun", "stun.example"}, {{"h", 5}}, 0, {}, {}, "stun.example", 3478},
      {{"-r", "h:5", "-s192.0.2.50:3479"}, {{"h", 5}}, 0, {}, {}, "192.0.2.50", 3479},
      {{"--stun=s:1", "-r", "h:5"}, {{"h", 5}}, 0, {}, {}, "s", 1},
      // An IPv6 address goes in brackets, which the host keeps; a mapped one
      // is the IPv4 address it maps.
      {{"--relay", "[2001:db8::1]:14763", "-r[::1]:9"},
       {{"[2001:db8::1]", 14763}, {"[::1]", 9}},
       0,
       {},
       {}},
      {{"-r", "h:5", "-c", "[2001:DB8:0::7]:4002"}, {{"h", 5}}, 0, peer6, {}},
      {{"-r", "h:5", "--connect=[::ffff:203.0.113.7]:4002"}, {{"h", 5}}, 0, peer, {}},
      {{"-r", "h:5", "--stun", "[2001:db8::5]"}, {{"h", 5}}, 0, {}, {}, "[2001:db8::5]", 3478},
      {{"-r", "h:5", "-s[2001:db8::5]:3479"}, {{"h", 5}}, 0, {}, {}, "[2001:db8::5]", 3479},
      {{"-r", "[::ffff:192.0.2.1]:5"}, {{"[::ffff:192.0.2.1]", 5}}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse(c.args);
    const auto* options = std::get_if<PeerOptions>(&parsed);
    ASSERT_NE(options, nullptr) << ::testing::PrintToString(c.args) << " "
                                << std::get<UsageError>(parsed).message;
    EXPECT_EQ(options->relays, c.relays);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->connect, c.connect);
    EXPECT_EQ(options->message, c.message);
    EXPECT_EQ(options->stun_host, c.stun_host);
    EXPECT_EQ(options->stun_port, c.stun_port);
  }
  const std::string longest(kMaxMessage, 'x');
  const ParsedOptions parsed = parse({"-r", "h:5", "-m", longest});
  ASSERT_TRUE(std::holds_alternative<PeerOptions>(parsed));
  EXPECT_EQ(std::get<PeerOptions>(parsed).message, longest);
}

TEST(PeerOptions, TakesATurnServerItsUserItsPasswordFileAndAPolicy) {
  struct Case {
    std::vector<std::string_view> args;
    std::string turn_host;
    std::uint16_t turn_port;
    std::string turn_user;
    std::optional<std::string> password_file;
    RelayedPolicy relayed;
  };
  const Case cases[] = {
      {{"-r", "h:5"}, "", kStunPort, "", {}, RelayedPolicy::never},
      {{"-r", "h:5", "--relayed", "never"}, "", kStunPort, "", {}, RelayedPolicy::never},
      // With a TURN server the policy is fallback unless given.
      {{"-r", "h:5", "--turn", "192.0.2.1:3478", "--turn-user", "alice"},
       "192.0.2.1", 3478, "alice", {}, RelayedPolicy::fallback},
      {{"-r", "h:5", "--turn=turn.example:5349", "--turn-user=bob", "--turn-password-file",
        "/run/pw", "--relayed=always"},
       "turn.example", 5349, "bob", "/run/pw", RelayedPolicy::always},
      {{"--relayed", "never", "--turn", "t:1", "--turn-user", "u", "-r", "h:5"},
       "t", 1, "u", {}, RelayedPolicy::never},
      {{"-r", "h:5", "--turn", "[2001:db8::3]:3478", "--turn-user", "u"},
       "[2001:db8::3]", 3478, "u", {}, RelayedPolicy::fallback},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse(c.args);
    const auto* options = std::get_if<PeerOptions>(&parsed);
    ASSERT_NE(options, nullptr) << ::testing::PrintToString(c.args) << " "
                                << std::get<UsageError>(parsed).message;
    EXPECT_EQ(options->turn_host, c.turn_host);
    EXPECT_EQ(options->turn_port, c.turn_port);
    EXPECT_EQ(options->turn_user, c.turn_user);
    EXPECT_EQ(options->turn_password_file, c.password_file);
    EXPECT_EQ(options->relayed, c.relayed) << ::testing::PrintToString(c.args);
  }
}

TEST(PeerOptions, TheTurnPasswordComesFromItsFileOrElseTheEnvironment) {
  const std::string dir = ::testing::TempDir();
  const auto write = [&](const std::string& name, std::string_view content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  struct Case {
    std::optional<std::string> file;
    const char* environment;
    bool read;             // the password, or else the error, is `expected`
    std::string expected;
  };
  const std::string missing = dir + "/no-such-password-file";
  const Case cases[] = {
      {write("pw1", "first line\nsecond\n"), "ignored", true, "first line"},
      {write("pw2", "no line end"), nullptr, true, "no line end"},
      {write("pw3", "windows\r\n"), nullptr, true, "windows"},
      {std::nullopt, "from env", true, "from env"},
      {write("pw4", "\nafter an empty line"), "x", false,
       "empty TURN password in '" + dir + "/pw4'"},
      {write("pw5", ""), nullptr, false,
       "cannot read the TURN password from '" + dir + "/pw5'"},
      {missing, "x", false, "cannot read the TURN password from '" + missing + "'"},
      {std::nullopt, nullptr, false,
       "--turn needs a password: --turn-password-file FILE or the environment variable "
       "KESTRUM_TURN_PASSWORD"},
      {std::nullopt, "", false,
       "--turn needs a password: --turn-password-file FILE or the environment variable "
       "KESTRUM_TURN_PASSWORD"},
  };
  for (const Case& c : cases) {
    const auto got = turn_password(c.file, c.environment);
    if (c.read) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.file.value_or("(env)");
      EXPECT_EQ(std::get<std::string>(got), c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<UsageError>(got)) << c.file.value_or("(env)");
      EXPECT_EQ(std::get<UsageError>(got).message, c.expected);
    }
  }
}

TEST(PeerOptions, HelpWinsOverWhatFollowsButNotOverAnEarlierError) {
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse({"-h"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse({"--help", "--bogus"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse({"-r", "h:1", "--help"})));
  EXPECT_TRUE(std::holds_alternative<UsageError>(parse({"--bogus", "--help"})));
  EXPECT_TRUE(kPeerHelp.starts_with("Usage: kestrum-peer --relay HOST:PORT"));
  EXPECT_TRUE(kPeerHelp.ends_with("\n"));
}

TEST(PeerOptions, ErrorsSayWhatIsWrong) {
  const std::string too_long(kMaxMessage + 1, 'x');
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "missing --relay HOST:PORT"},
      {{"-p", "4001"}, "missing --relay HOST:PORT"},
      {{"--relay"}, "option '--relay' needs a value"},
      {{"-r"}, "option '-r' needs a value"},
      {{"-r", "198.51.100.1"}, "invalid relay address '198.51.100.1': expected HOST:PORT"},
      {{"-r", ":14763"}, "invalid relay address ':14763': expected HOST:PORT"},
      {{"-r", "h:"}, "invalid relay address 'h:': expected HOST:PORT"},
      {{"-r", "h:0"}, "invalid relay address 'h:0': expected HOST:PORT"},
      {{"-r", "h:65536"}, "invalid relay address 'h:65536': expected HOST:PORT"},
      {{"-r", "h:+80"}, "invalid relay address 'h:+80': expected HOST:PORT"},
      {{"-r", "h:5", "-p", "-1"}, "invalid port '-1': expected a number from 0 to 65535"},
      {{"-r", "h:5", "-p", "4001x"}, "invalid port '4001x': expected a number from 0 to 65535"},
      {{"-r", "h:5", "-p", "123456"}, "invalid port '123456': expected a number from 0 to 65535"},
      {{"-r", "h:5", "-p", ""}, "invalid port '': expected a number from 0 to 65535"},
      {{"-r", "h:5", "-c", "peer.example:4002"},
       "invalid peer address 'peer.example:4002': expected IPv4-ADDRESS:PORT or "
       "[IPv6-ADDRESS]:PORT"},
      {{"-r", "h:5", "-c", "203.0.113.7"},
       "invalid peer address '203.0.113.7': expected IPv4-ADDRESS:PORT or [IPv6-ADDRESS]:PORT"},
      {{"-r", "h:5", "-c", "203.0.113.256:1"},
       "invalid peer address '203.0.113.256:1': expected IPv4-ADDRESS:PORT or [IPv6-ADDRESS]:PORT"},
      // No peer can be at these: this network, multicast, the broadcast.
      {{"-r", "h:5", "-c", "0.0.0.0:4002"},
       "invalid peer address '0.0.0.0:4002': no peer can be at 0.0.0.0/8, multicast or broadcast"},
      {{"-r", "h:5", "-c", "224.0.0.1:4002"},
       "invalid peer address '224.0.0.1:4002': no peer can be at 0.0.0.0/8, multicast or "
       "broadcast"},
      {{"-r", "h:5", "-c", "255.255.255.255:4002"},
       "invalid peer address '255.255.255.255:4002': no peer can be at 0.0.0.0/8, multicast or "
       "broadcast"},
      {{"-r", "h:5", "-m", too_long}, "message too long: 1224 bytes, at most 1223"},
      {{"-r", "h:5", "-s", ""}, "invalid STUN server '': expected HOST[:PORT]"},
      {{"-r", "h:5", "-s", ":3478"}, "invalid STUN server ':3478': expected HOST[:PORT]"},
      {{"-r", "h:5", "-s", "s:"}, "invalid STUN server 's:': expected HOST[:PORT]"},
      {{"-r", "h:5", "-s", "s:0"}, "invalid STUN server 's:0': expected HOST[:PORT]"},
      {{"-r", "h:5", "--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--relays=h:5"}, "unknown option '--relays=h:5'"},
      {{"-r", "h:5", "extra"}, "unexpected argument 'extra'"},
      {{"-r", "h:5", "-"}, "unexpected argument '-'"},
      {{"-r", "h:5", "--", "-p"}, "unexpected argument '-p'"},
      {{"--help=yes"}, "option '--help=yes' takes no value"},
      // One value each, in whichever spellings; only --relay may come again.
      {{"-r", "h:5", "-r", "203.0.113.7"},
       "invalid relay address '203.0.113.7': expected HOST:PORT"},
      {{"-r", "h:5", "-p", "4001", "-p", "4002"}, "option '-p' given more than once"},
      {{"-r", "h:5", "--port=4001", "-p4002"}, "option '-p' given more than once"},
      {{"-r", "h:5", "-p4001", "--port", "4002"}, "option '--port' given more than once"},
      {{"-r", "h:5", "-c", "203.0.113.7:1", "--connect=203.0.113.7:2"},
       "option '--connect' given more than once"},
      {{"-r", "h:5", "-m", "a", "-m", "a"}, "option '-m' given more than once"},
      {{"-r", "h:5", "-s", "a", "--stun=b"}, "option '--stun' given more than once"},
      {{"-p", "1", "-p"}, "option '-p' given more than once"},
      // The TURN options: a server with a port, a user with the server, a
      // policy by name, a password never on the command line.
      {{"-r", "h:5", "--turn", "t"}, "invalid TURN server 't': expected HOST:PORT"},
      {{"-r", "h:5", "--turn=t:0"}, "invalid TURN server 't:0': expected HOST:PORT"},
      {{"-r", "h:5", "--turn", "t:3478"}, "--turn needs --turn-user NAME"},
      {{"-r", "h:5", "--turn-user", "u"}, "--turn-user needs --turn HOST:PORT"},
      {{"-r", "h:5", "--turn-password-file", "f"}, "--turn-password-file needs --turn HOST:PORT"},
      {{"-r", "h:5", "--relayed", "fallback"}, "--relayed fallback needs --turn HOST:PORT"},
      {{"-r", "h:5", "--relayed=always"}, "--relayed always needs --turn HOST:PORT"},
      {{"-r", "h:5", "--turn", "t:1", "--turn-user", "u", "--relayed", "sometimes"},
       "invalid policy 'sometimes': expected never, fallback or always"},
      {{"-r", "h:5", "--turn-user", ""}, "empty TURN user name"},
      {{"-r", "h:5", "--turn-password-file="}, "empty TURN password file name"},
      {{"-r", "h:5", "--turn", "t:1", "--turn", "t:2"}, "option '--turn' given more than once"},
      {{"-r", "h:5", "--turn-password", "secret"},
       "no --turn-password: a command line is visible to every user of the host; use "
       "--turn-password-file FILE or KESTRUM_TURN_PASSWORD"},
      {{"-r", "h:5", "--turn-password=secret"},
       "no --turn-password: a command line is visible to every user of the host; use "
       "--turn-password-file FILE or KESTRUM_TURN_PASSWORD"},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse(c.args);
    const auto* error = std::get_if<UsageError>(&parsed);
    ASSERT_NE(error, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(error->message, c.message) << ::testing::PrintToString(c.args);
  }
}

// Brackets around an IPv6 address and nothing else, no zone, and a port
// after them where one is needed; the first wrong option decides, as above.
TEST(PeerOptions, ErrorsOfIpv6AddressesSayWhatIsWrong) {
  const std::string brackets = "an IPv6 address goes in brackets, as in [2001:db8::1]:4000";
  const std::string zone = "no IPv6 zone ('%eth0') is taken: an endpoint names no interface";
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-r", "2001:db8::1:14763"}, "invalid relay address '2001:db8::1:14763': " + brackets},
      {{"-r", "::1:14763"}, "invalid relay address '::1:14763': " + brackets},
      {{"-r", "[2001:db8::1]"}, "invalid relay address '[2001:db8::1]': expected HOST:PORT"},
      {{"-r", "[2001:db8::1:14763"},
       "invalid relay address '[2001:db8::1:14763': expected HOST:PORT"},
      {{"-r", "2001:db8::1]:14763"},
       "invalid relay address '2001:db8::1]:14763': expected HOST:PORT"},
      {{"-r", "[]:14763"}, "invalid relay address '[]:14763': expected HOST:PORT"},
      {{"-r", "[[::1]]:14763"}, "invalid relay address '[[::1]]:14763': expected HOST:PORT"},
      {{"-r", "[::1]14763"}, "invalid relay address '[::1]14763': expected HOST:PORT"},
      {{"-r", "[::1]:"}, "invalid relay address '[::1]:': expected HOST:PORT"},
      {{"-r", "[::1]:0"}, "invalid relay address '[::1]:0': expected HOST:PORT"},
      {{"-r", "[::1]:65536"}, "invalid relay address '[::1]:65536': expected HOST:PORT"},
      {{"-r", "relay[1].example:5"},
       "invalid relay address 'relay[1].example:5': expected HOST:PORT"},
      {{"-r", "relays[1].example"},
       "invalid relay address 'relays[1].example': expected HOST:PORT"},
      {{"-r", "[fe80::1%eth0]:14763"}, "invalid relay address '[fe80::1%eth0]:14763': " + zone},
      {{"-r", "[2001:db8::g]:1"},
       "invalid relay address '[2001:db8::g]:1': '2001:db8::g' is not an IPv6 address"},
      {{"-r", "[192.0.2.1]:14763"},
       "invalid relay address '[192.0.2.1]:14763': '192.0.2.1' is not an IPv6 address"},
      {{"-r", "[relay.example]:14763"},
       "invalid relay address '[relay.example]:14763': 'relay.example' is not an IPv6 address"},
      {{"-r", "h:5", "-c", "2001:db8::7:4002"},
       "invalid peer address '2001:db8::7:4002': " + brackets},
      {{"-r", "h:5", "-c", "[fe80::7%eth0]:4002"},
       "invalid peer address '[fe80::7%eth0]:4002': " + zone},
      {{"-r", "h:5", "-c", "[2001:db8::7]"},
       "invalid peer address '[2001:db8::7]': expected IPv4-ADDRESS:PORT or [IPv6-ADDRESS]:PORT"},
      {{"-r", "h:5", "-c", "[2001:db8::7]:0"},
       "invalid peer address '[2001:db8::7]:0': expected IPv4-ADDRESS:PORT or [IPv6-ADDRESS]:PORT"},
      {{"-r", "h:5", "-c", "[peer.example]:4002"},
       "invalid peer address '[peer.example]:4002': 'peer.example' is not an IPv6 address"},
      // No peer can be at these: unspecified, multicast, link-local (which
      // needs the zone an endpoint does not carry).
      {{"-r", "h:5", "-c", "[::]:4002"},
       "invalid peer address '[::]:4002': no peer can be at ::, multicast ff00::/8 or link-local "
       "fe80::/10"},
      {{"-r", "h:5", "-c", "[ff02::1]:4002"},
       "invalid peer address '[ff02::1]:4002': no peer can be at ::, multicast ff00::/8 or "
       "link-local fe80::/10"},
      {{"-r", "h:5", "-c", "[fe80::7]:4002"},
       "invalid peer address '[fe80::7]:4002': no peer can be at ::, multicast ff00::/8 or "
       "link-local fe80::/10"},
      {{"-r", "h:5", "-s", "[2001:db8::5"},
       "invalid STUN server '[2001:db8::5': expected HOST[:PORT]"},
      {{"-r", "h:5", "-s", "2001:db8::5"}, "invalid STUN server '2001:db8::5': " + brackets},
      {{"-r", "h:5", "-s", "[2001:db8::5]:"},
       "invalid STUN server '[2001:db8::5]:': expected HOST[:PORT]"},
      {{"-r", "h:5", "-s", "[fe80::5%eth0]"}, "invalid STUN server '[fe80::5%eth0]': " + zone},
      {{"-r", "h:5", "--turn", "[2001:db8::3]"},
       "invalid TURN server '[2001:db8::3]': expected HOST:PORT"},
      {{"-r", "h:5", "--turn", "2001:db8::3:3478"},
       "invalid TURN server '2001:db8::3:3478': " + brackets},
      {{"-r", "h:5", "--turn=[fe80::3%eth0]:3478"},
       "invalid TURN server '[fe80::3%eth0]:3478': " + zone},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse(c.args);
    const auto* error = std::get_if<UsageError>(&parsed);
    ASSERT_NE(error, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(error->message, c.message) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kestrum::peer
