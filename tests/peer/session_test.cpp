// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// `Session` on loopback: what it refuses and the errors of its sends, and
// its one socket for both families with the real relay's IPv6 listener on
// [::1]. The C interface's tests hold the same cases for its functions.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <kestrum/peer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/loopback_peers.h"
#include "peer/turn.h"
#include "support/netns.h"
#include "support/process.h"

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;
using testing::kLoopbackIp;
using testing::UdpClient;
using testing::UdpClient6;

const Address kLoopback6 = Address::ipv6(testing::kIpv6Loopback);

// The endpoints no peer can be at, one of each kind.
const Endpoint kNotUnicast[] = {
    {.ip = kLoopbackIp, .port = 0},
    {.ip = {{0, 0, 0, 0}}, .port = 4001},
    {.ip = {{224, 0, 0, 1}}, .port = 4001},
    {.ip = {{255, 255, 255, 255}}, .port = 4001},
};

Session open_with(const UdpClient& relay) {
  auto opened = Session::open(Endpoint{.ip = kLoopbackIp, .port = relay.port});
  EXPECT_TRUE(std::holds_alternative<Session>(opened));
  return std::get<Session>(std::move(opened));
}

// Waits, a bounded number of times, for the next event.
std::optional<Event> next_event(Session& session) {
  for (int i = 0; i < 25; ++i) {
    if (auto event = session.next_event()) return event;
    if (session.wait(Clock::now() + std::chrono::milliseconds(200))) return std::nullopt;
  }
  return std::nullopt;
}

// `session` accepts `other` and connects to it once it answers.
void connect(Session& session, const UdpClient& other) {
  ASSERT_FALSE(session.accept(testing::introduction_of(other)));
  ASSERT_TRUE(testing::answer_hello(other, session.port()));
  for (std::optional<Event> event; (event = next_event(session));) {
    if (std::holds_alternative<Connected>(*event)) return;
  }
  FAIL() << "not connected";
}

TEST(Session, RefusesEndpointsNoPeerCanBeAt) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  for (const Endpoint& endpoint : kNotUnicast) {
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    const auto opened = Session::open(endpoint);
    ASSERT_TRUE(std::holds_alternative<std::error_code>(opened)) << to_string(endpoint);
    EXPECT_EQ(std::get<std::error_code>(opened), invalid) << to_string(endpoint);
    const Endpoint set[] = {{.ip = kLoopbackIp, .port = relay.port}, endpoint};
    EXPECT_TRUE(std::holds_alternative<std::error_code>(Session::open(set)));
    const auto with_turn = Session::open(
        std::span(set).first(1), 0,
        TurnServer{.endpoint = endpoint, .username = "u", .password = "p",
                   .policy = RelayedPolicy::fallback});
    ASSERT_TRUE(std::holds_alternative<std::error_code>(with_turn)) << to_string(endpoint);
    EXPECT_EQ(std::get<std::error_code>(with_turn), invalid) << to_string(endpoint);
    EXPECT_EQ(session.discover(endpoint), invalid) << to_string(endpoint);
    EXPECT_EQ(session.connect(endpoint), invalid) << to_string(endpoint);
    const Introduction intro{.port = 4001, .nat_port = endpoint.port, .ip = endpoint.ip};
    EXPECT_EQ(session.accept(intro), invalid) << to_string(endpoint);
    EXPECT_EQ(session.send(endpoint, {}), SendError::not_accepted) << to_string(endpoint);
  }
  // Loopback is unicast: the tests' peers are there.
  const Endpoint loopback{.ip = kLoopbackIp, .port = 4001};
  EXPECT_FALSE(session.connect(loopback));
  EXPECT_FALSE(session.discover(loopback));
  EXPECT_FALSE(session.accept({.port = 4001, .nat_port = 4001, .ip = kLoopbackIp}));
}

TEST(Session, ClosingAPeerNeverAcceptedOrClosedAlreadyIsAnError) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  const Endpoint peer{.ip = kLoopbackIp, .port = 4001};
  EXPECT_EQ(session.close(peer), SendError::not_accepted);
  ASSERT_FALSE(session.accept({.port = 4001, .nat_port = 4001, .ip = kLoopbackIp}));
  EXPECT_FALSE(session.close(peer));
  EXPECT_EQ(session.close(peer), SendError::not_accepted);
  EXPECT_EQ(make_error_code(SendError::not_accepted).message(),
            "no accepted peer at that endpoint");
}

// Before, a failed send was dropped unseen and `send` said nothing.
TEST(Session, SendGivesTheErrorOfItsDatagram) {
  const UdpClient relay(1);
  const UdpClient other(2);
  Session session = open_with(relay);
  connect(session, other);
  const std::vector<std::byte> message(kMaxMessage, std::byte{0xA5});
  const Endpoint peer = direct_endpoint(testing::introduction_of(other));
  ASSERT_FALSE(session.send(peer, message));
  const auto arrived = other.receive();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->size(), 9 + kMaxMessage);

  // A socket shut for writing fails every send with EPIPE. (The shutdown
  // reports ENOTCONN, as the socket has no connected peer, and shuts it.)
  (void)::shutdown(session.fd(), SHUT_WR);
  EXPECT_EQ(session.send(peer, message), std::errc::broken_pipe);
  EXPECT_FALSE(other.receive(std::chrono::milliseconds(100)));
}

// A socket whose buffer is full says so, as EAGAIN, so that the application
// backs off: in a network namespace whose loopback holds the datagrams in a
// slow queue, at the smallest send buffer.
TEST(Session, SendSaysWhenTheSocketsBufferIsFull) {
  std::string why;
  const auto ns = testing::NetworkNamespace::create({"link set lo up"}, why);
  if (!ns) GTEST_SKIP() << why;
  const std::string queue = "ip netns exec " + ns->name() +
                            " tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 1000000";
  ASSERT_TRUE(ns->run([&] {
    const UdpClient relay(1);
    const UdpClient other(2);
    Session session = open_with(relay);
    connect(session, other);
    if (std::system(queue.c_str()) != 0) {
      ADD_FAILURE() << "cannot run: " << queue;
      return;
    }
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(session.fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    const std::vector<std::byte> message(kMaxMessage, std::byte{1});
    const Endpoint peer = direct_endpoint(testing::introduction_of(other));
    std::error_code error;
    int sent = 0;
    for (; sent < 100 && !(error = session.send(peer, message)); ++sent) {
    }
    EXPECT_EQ(error, std::errc::resource_unavailable_try_again) << error.message();
    EXPECT_GT(sent, 0);
  }));
}

// kestrum_session_wait's -1 returned at once; the end of time is the same
// request here and must block until the event. The relay answers only the
// probe resent after the first goes unanswered, which the session sends
// from within the wait once it blocks.
TEST(Session, WaitingWithoutLimitBlocksUntilAnEvent) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  std::thread echo([&] { EXPECT_TRUE(testing::echo_probe(relay, session.port(), 2)); });
  const std::error_code error = session.wait(Clock::time_point::max());
  echo.join();
  ASSERT_FALSE(error);
  const std::optional<Event> event = session.next_event();
  ASSERT_TRUE(event);
  const RelayAnswered answered{.relay = {.ip = kLoopbackIp, .port = relay.port}};
  EXPECT_EQ(*event, Event{answered});
}

// Datagrams dropped on arrival, the session's receive buffer full, which no
// send could report, are counted once a datagram after them is received: a
// burst of 100 at the smallest buffer, then one more.
TEST(Session, CountsTheDatagramsDroppedAtAFullReceiveBuffer) {
  const UdpClient relay(1);
  const UdpClient other(2);
  Session session = open_with(relay);
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(session.fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
  const std::vector<std::uint8_t> datagram(9 + kMaxMessage, 0);
  other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  EXPECT_EQ(session.dropped(), 0u);
  for (int i = 0; i < 100; ++i) other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  const std::uint64_t dropped = session.dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 100u);  // the first ones fit
  other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  EXPECT_EQ(session.dropped(), dropped);
}

// Only a relay of the target's family can introduce it: a target of the
// other family is refused before anything is sent, and the session goes on.
TEST(Session, ConnectRefusesATargetOfAFamilyNoRelayHas) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  const auto refused = std::make_error_code(std::errc::address_family_not_supported);
  EXPECT_EQ(session.connect({.ip = kLoopback6, .port = 4001}), refused);
  EXPECT_FALSE(session.connect({.ip = kLoopbackIp, .port = 4001}));

  auto opened = Session::open(Endpoint{.ip = kLoopback6, .port = relay.port});
  ASSERT_TRUE(std::holds_alternative<Session>(opened));
  Session ipv6_only = std::get<Session>(std::move(opened));
  EXPECT_EQ(ipv6_only.connect({.ip = kLoopbackIp, .port = 4001}), refused);
  EXPECT_FALSE(ipv6_only.connect({.ip = kLoopback6, .port = 4001}));
}

// On a host with IPv6 the session's one socket is IPv6 at [::] that takes
// IPv4 too: the IPv4 relay's echo arrives as ::ffff:127.0.0.1 and is the
// IPv4 relay's, and an IPv6 one's on the same socket and port.
TEST(Session, OneSocketServesBothFamilies) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  const UdpClient relay(1);
  const UdpClient6 relay6;
  Session session = open_with(relay);
  sockaddr_in6 bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(session.fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(bound.sin6_family, AF_INET6);
  int v6only = 1;
  socklen_t length = sizeof v6only;
  ASSERT_EQ(::getsockopt(session.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  EXPECT_EQ(v6only, 0);
  int broadcast = 0;
  length = sizeof broadcast;
  ASSERT_EQ(::getsockopt(session.fd(), SOL_SOCKET, SO_BROADCAST, &broadcast, &length), 0);
  EXPECT_EQ(broadcast, 1);

  ASSERT_TRUE(testing::echo_probe(relay, session.port()));
  std::optional<Event> event = next_event(session);
  ASSERT_TRUE(event);
  const RelayAnswered answered{.relay = {.ip = kLoopbackIp, .port = relay.port}};
  EXPECT_EQ(*event, Event{answered});

  // A datagram from [::1] reaches the same socket; a stranger's is dropped.
  relay6.send({0x01}, session.port());
  ASSERT_FALSE(session.wait(Clock::now() + 200ms));
  EXPECT_FALSE(session.next_event());
}

// Where IPv6 is turned off (disable_ipv6) the IPv6 socket is still made and
// bound at [::], and IPv4 goes through it as ever: in a network namespace
// whose interfaces have no IPv6, a session registers with an IPv4 relay and
// is answered.
TEST(Session, ServesIpv4WhereIpv6IsTurnedOff) {
  std::string why;
  const auto ns = testing::NetworkNamespace::create({"link set lo up"}, why);
  if (!ns) GTEST_SKIP() << why;
  for (const char* interface : {"all", "default", "lo"}) {
    const std::string off = "ip netns exec " + ns->name() + " sysctl -qw net.ipv6.conf." +
                            interface + ".disable_ipv6=1";
    ASSERT_EQ(std::system(off.c_str()), 0) << off;
  }
  ASSERT_TRUE(ns->run([&] {
    EXPECT_FALSE(testing::has_ipv6_loopback());
    const UdpClient relay(1);
    Session session = open_with(relay);
    ASSERT_TRUE(testing::echo_probe(relay, session.port()));
    const std::optional<Event> event = next_event(session);
    ASSERT_TRUE(event);
    const RelayAnswered answered{.relay = {.ip = kLoopbackIp, .port = relay.port}};
    EXPECT_EQ(*event, Event{answered});
  }));
}

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT on the calling thread
// from now on, as on a host without IPv6; false when the system does not let
// it (no seccomp, or an architecture this filter does not know).
bool refuse_ipv6_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = std::size(filter), .filter = filter};
  // Both hold for this thread alone: the filter is not synchronised to the others.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where no IPv6 socket can be made, the session falls back to an IPv4 one and
// works as before with an IPv4 relay; one with an IPv6 relay still opens, its
// sends to the relay failing as lost datagrams do.
TEST(Session, FallsBackToAnIpv4SocketWithoutIpv6) {
  bool filtered = false;
  std::thread([&] {
    filtered = refuse_ipv6_sockets();
    if (!filtered) return;
    ASSERT_LT(::socket(AF_INET6, SOCK_DGRAM, 0), 0);
    const UdpClient relay(1);
    auto fallen_back = Session::open(Endpoint{.ip = kLoopbackIp, .port = relay.port});
    ASSERT_TRUE(std::holds_alternative<Session>(fallen_back))
        << std::get<std::error_code>(fallen_back).message();
    Session session = std::get<Session>(std::move(fallen_back));
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(session.fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    EXPECT_EQ(bound.ss_family, AF_INET);
    ASSERT_TRUE(testing::echo_probe(relay, session.port()));
    const std::optional<Event> event = next_event(session);
    ASSERT_TRUE(event);
    const RelayAnswered answered{.relay = {.ip = kLoopbackIp, .port = relay.port}};
    EXPECT_EQ(*event, Event{answered});

    auto opened = Session::open(Endpoint{.ip = kLoopback6, .port = relay.port});
    ASSERT_TRUE(std::holds_alternative<Session>(opened));
    Session ipv6_relay = std::get<Session>(std::move(opened));
    EXPECT_FALSE(ipv6_relay.connect({.ip = kLoopback6, .port = 4001}));
    EXPECT_FALSE(ipv6_relay.process());
  }).join();
  if (!filtered) GTEST_SKIP() << "cannot install a seccomp filter here";
}

// Runs `sessions` until `done` says so or 15 s pass, handing each event with
// its session's index to `on_event`.
template <typename Done, typename OnEvent>
void run(std::span<Session* const> sessions, Done done, OnEvent on_event) {
  const auto deadline = Clock::now() + 15s;
  while (!done() && Clock::now() < deadline) {
    std::vector<pollfd> ready;
    Clock::time_point next = deadline;
    for (Session* session : sessions) {
      ready.push_back({.fd = session->fd(), .events = POLLIN, .revents = 0});
      next = std::min(next, session->deadline());
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    ASSERT_GE(
        ::poll(ready.data(), ready.size(), static_cast<int>(std::max<long long>(wait.count(), 0))),
        0);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      ASSERT_FALSE(sessions[i]->process());
      while (auto event = sessions[i]->next_event()) on_event(i, *event);
    }
  }
}

std::vector<std::byte> bytes(std::string_view text) {
  const auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

// Two sessions register with the real relay's IPv6 listener at [::1]; one
// connects to the other's [::1] endpoint, each accepts the other's
// introduction, and a message goes each way over IPv6.
TEST(Session, TwoSessionsConnectOverTheRelaysIpv6Listener) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  auto relay = testing::start_relay({"KESTRUM_IPV6=on"});
  ASSERT_TRUE(relay.process.wait_for_stderr("listening on IPv6 too")) << relay.process.err();
  const Endpoint relay_at{.ip = kLoopback6, .port = relay.port};
  auto first = Session::open(relay_at);
  auto second = Session::open(relay_at);
  ASSERT_TRUE(std::holds_alternative<Session>(first) && std::holds_alternative<Session>(second));
  Session a = std::get<Session>(std::move(first));
  Session b = std::get<Session>(std::move(second));
  const Endpoint a_at{.ip = kLoopback6, .port = a.port()};
  const Endpoint b_at{.ip = kLoopback6, .port = b.port()};
  Session* const sessions[] = {&a, &b};
  const Endpoint at[] = {a_at, b_at};

  bool answered[2] = {false, false};
  run(
      sessions, [&] { return answered[0] && answered[1]; },
      [&](std::size_t i, const Event& event) {
        if (const auto* relay_answered = std::get_if<RelayAnswered>(&event)) {
          EXPECT_EQ(relay_answered->relay, relay_at);
          answered[i] = true;
        }
      });
  ASSERT_TRUE(answered[0] && answered[1]) << relay.process.err();

  ASSERT_FALSE(a.connect(b_at));
  std::vector<std::byte> received[2];
  run(
      sessions, [&] { return !received[0].empty() && !received[1].empty(); },
      [&](std::size_t i, const Event& event) {
        if (const auto* offered = std::get_if<Offered>(&event)) {
          EXPECT_EQ(offered->introduction.ip, kLoopback6);
          EXPECT_TRUE(describes(offered->introduction, at[1 - i])) << to_string(at[1 - i]);
          EXPECT_FALSE(sessions[i]->accept(offered->introduction));
        } else if (const auto* connected = std::get_if<Connected>(&event)) {
          EXPECT_EQ(connected->peer, at[1 - i]);
          EXPECT_FALSE(sessions[i]->send(connected->peer, bytes(i == 0 ? "ping" : "pong")));
        } else if (const auto* message = std::get_if<MessageReceived>(&event)) {
          EXPECT_EQ(message->peer, at[1 - i]);
          received[i] = message->data;
        }
      });
  EXPECT_EQ(received[0], bytes("pong"));
  EXPECT_EQ(received[1], bytes("ping"));
}

// Answers the STUN Binding request that `server` takes next with the
// endpoint `mapped`; false when none comes.
template <typename Client>
bool answer_binding(const Client& server, Endpoint mapped, std::uint16_t session_port) {
  const auto request = server.receive();
  if (!request || request->size() != 20) return false;
  StunTransaction id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::byte{(*request)[8 + i]};
  peer::turn::MessageWriter answer(0x0101, id);
  answer.add_address(peer::turn::kXorMappedAddress, mapped);
  const auto* first = reinterpret_cast<const std::uint8_t*>(answer.bytes().data());
  server.send(std::vector<std::uint8_t>(first, first + answer.bytes().size()), session_port);
  return true;
}

// A session with a relay of each family, both the same relay process at
// 127.0.0.1 and [::1], learns its public address of each family from a STUN
// server of that family (played here) and registers with both: each
// answers.
TEST(Session, RegistersWithARelayOfEachFamily) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  auto relay = testing::start_relay({"KESTRUM_IPV6=on"});
  ASSERT_TRUE(relay.process.wait_for_stderr("listening on IPv6 too")) << relay.process.err();
  const Endpoint relays[] = {{.ip = kLoopbackIp, .port = relay.port},
                             {.ip = kLoopback6, .port = relay.port}};
  auto opened = Session::open(relays);
  ASSERT_TRUE(std::holds_alternative<Session>(opened));
  Session session = std::get<Session>(std::move(opened));
  const UdpClient stun(5);
  const UdpClient6 stun6;
  ASSERT_FALSE(session.discover({.ip = {{127, 0, 0, 5}}, .port = stun.port}));
  ASSERT_FALSE(session.discover({.ip = kLoopback6, .port = stun6.port}));
  ASSERT_TRUE(answer_binding(stun, {.ip = kLoopbackIp, .port = session.port()}, session.port()));
  ASSERT_TRUE(answer_binding(stun6, {.ip = kLoopback6, .port = session.port()}, session.port()));

  std::vector<Endpoint> answered;
  Session* const sessions[] = {&session};
  run(
      sessions, [&] { return answered.size() == 2; },
      [&](std::size_t, const Event& event) {
        if (const auto* relay_answered = std::get_if<RelayAnswered>(&event)) {
          if (std::ranges::find(answered, relay_answered->relay) == answered.end()) {
            answered.push_back(relay_answered->relay);
          }
        }
      });
  std::ranges::sort(answered);
  EXPECT_EQ(answered, std::vector<Endpoint>(std::begin(relays), std::end(relays)));
}

TEST(Session, TellsTheVersionItWasBuiltAs) {
  EXPECT_EQ(version(), KESTRUM_VERSION_STRING);
  EXPECT_EQ(version(), std::to_string(KESTRUM_VERSION_MAJOR) + '.' +
                           std::to_string(KESTRUM_VERSION_MINOR) + '.' +
                           std::to_string(KESTRUM_VERSION_PATCH));
}

}  // namespace
}  // namespace kestrum::peer
