// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The registry's limits: how many clients it takes in all and behind one
// address, what a client refused at either bound sees, and the settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/handler.h"
#include "relay/registry.h"
#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using ::std::chrono::seconds;
using Lines = std::vector<std::string>;

// A fixed clock reading one hour past the clock's epoch. Every step of a case uses it, so no entry
// ages while a case runs, and the expiry tests add offsets to it.
const Clock::time_point kNow = Clock::time_point(std::chrono::hours(1));

// Builds 192.0.2.last, so the cases can name a client's address by its last octet alone.
Ipv4 address(std::uint8_t last) { return Ipv4{{192, 0, 2, last}}; }

// One registration attempt, and the Registration that add_connection must return for it.
struct Step {
  std::uint8_t address;  // 192.0.2.x
  // The declared port. The NAT-mapped port passed with it is 1000 + port, so repeating a step
  // gives a plain refresh with an unchanged NAT port, not a NAT change.
  std::uint16_t port;
  Registration want;
};

// One table row: the bounds under test, the attempts in order, and the number of clients the
// registry must hold once all of them have run.
struct LimitCase {
  const char* name;
  RegistryLimits limits;
  std::vector<Step> steps;  // each at kNow, from NAT-mapped port 1000 + port
  std::size_t clients;      // held at the end
};

// Short aliases so that each step of the case tables fits on one line.
constexpr auto kCreated = Registration::created;
constexpr auto kRefreshed = Registration::refreshed;
constexpr auto kRefused = Registration::refused;

// Steps 1 to n: ports 1 to n behind 192.0.2.1, each created.
std::vector<Step> crowd(std::uint16_t n) {
  std::vector<Step> steps;
  // Ports start at 1, so crowd(n) ends at port n, and a later step {1, n + 1, ...} is the first
  // new client past the crowd.
  for (std::uint16_t port = 1; port <= n; ++port) steps.push_back({1, port, kCreated});
  return steps;
}

// Appends `more` after `steps` in order, so a case can begin with crowd(n) and go on with its own
// steps.
std::vector<Step> then(std::vector<Step> steps, std::initializer_list<Step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

TEST(RegistryLimits, ANewClientAtEitherBoundIsRefusedAndKnownOnesKeepRefreshing) {
  // Worked example for the first row: three addresses fill the total of 3, so .4 is refused. A new
  // port behind .1 is refused too, even though .1 is far below its bound of 100, while .2:10
  // repeated is a refresh. In the group rows, crowd(10) fills .1 to its bound of 10, so .1:11 is
  // refused, while .2 is still created, for 11 in all. With a total of 9, both .1:10 and .2:1 are
  // refused.
  const std::vector<LimitCase> cases = {
      {"total bound over addresses",
       {.clients = 3, .clients_per_address = 100},
       {{1, 10, kCreated},
        {2, 10, kCreated},
        {3, 10, kCreated},
        {4, 10, kRefused},
        {1, 11, kRefused},
        {2, 10, kRefreshed},
        {4, 10, kRefused}},
       3},
      {"bound per address, others still welcome",
       {.clients = 100, .clients_per_address = 2},
       {{1, 10, kCreated},
        {1, 11, kCreated},
        {1, 12, kRefused},
        {2, 12, kCreated},
        {1, 11, kRefreshed},
        {1, 10, kRefreshed}},
       3},
      {"one client per address",
       {.clients = 100, .clients_per_address = 1},
       {{1, 10, kCreated}, {1, 11, kRefused}, {1, 10, kRefreshed}, {2, 11, kCreated}},
       2},
      // The ninth client of an address moves them all to a group: the bound
      // holds there too.
      {"bound per address in a group",
       {.clients = 100, .clients_per_address = 10},
       then(crowd(10), {{1, 11, kRefused}, {1, 3, kRefreshed}, {2, 11, kCreated}}),
       11},
      {"total bound reached in a group",
       {.clients = 9, .clients_per_address = 100},
       then(crowd(9), {{1, 10, kRefused}, {2, 1, kRefused}, {1, 9, kRefreshed}}),
       9},
      {"bound per address exactly at the inline clients",
       {.clients = 100, .clients_per_address = Connections::kInlineClients},
       then(crowd(Connections::kInlineClients), {{1, 100, kRefused}, {1, 1, kRefreshed}}),
       Connections::kInlineClients},
  };
  ::kestrum::testing::ensure_logging();
  // Each case gets its own Connections, so counts and bounds never carry over between cases.
  // SCOPED_TRACE names the failing case in any failure message.
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connections connections(c.limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The streamed step index tells which attempt in the case returned the wrong result.
      EXPECT_EQ(add_connection(connections, address(step.address), step.port,
                               static_cast<std::uint16_t>(1000 + step.port), kNow),
                step.want)
          << "step " << i;
    }
    // The held count is checked two ways: client_count() and the sum of every address's list. A
    // refused client must appear in neither.
    EXPECT_EQ(connections.client_count(), c.clients);
    std::size_t listed = 0;
    for (const Ipv4 ip : connections.addresses()) listed += connections.list(ip).size();
    EXPECT_EQ(listed, c.clients);
  }
}

// With both bounds at 1, the entry for .1 fills the registry. Once expiry drops it, the room is
// free again for a different address, but only for one client.
TEST(RegistryLimits, RoomFreedByExpiryTakesNewClientsAgain) {
  ::kestrum::testing::ensure_logging();
  Connections connections({.clients = 1, .clients_per_address = 1});
  EXPECT_EQ(add_connection(connections, address(1), 10, 1010, kNow), kCreated);
  EXPECT_EQ(add_connection(connections, address(2), 10, 1010, kNow), kRefused);
  // The flush comes one second past kExpiryTimeout after the entry's stamp kNow. The entry is then
  // strictly older than the timeout; an entry aged exactly the timeout would stay.
  flush_old_connections(connections, kNow + kExpiryTimeout + seconds(1));
  EXPECT_EQ(add_connection(connections, address(2), 10, 1010, kNow + seconds(20)), kCreated);
  // Refused because .2 now holds one client, the most under both bounds.
  EXPECT_EQ(add_connection(connections, address(2), 11, 1010, kNow + seconds(20)), kRefused);
}

// A refused client logs neither "setting mapping" line, only the warning, and
// that at most once in kRefusalWarningInterval, counting the silent ones.
TEST(RegistryLimits, RefusalsWarnAtMostOnceAnIntervalWithTheCountInBetween) {
  ::kestrum::testing::ensure_logging();
  // A total of 2 with 1 per address: .1's second port hits the per-address bound, and .3 hits the
  // total once .1 and .2 are held.
  Connections connections({.clients = 2, .clients_per_address = 1});
  // Captures stderr around exactly one add_connection and returns its log lines. The Registration
  // result is dropped, because this test checks only what is logged.
  const auto logged = [&](Ipv4 ip, std::uint16_t port, std::uint16_t nat, Clock::time_point at) {
    StderrCapture capture;
    add_connection(connections, ip, port, nat, at);
    return log_lines(capture.take());
  };
  EXPECT_EQ(logged(address(1), 10, 1010, kNow),
            Lines{"INFO  kestrum] setting mapping: 192.0.2.1:10 (nat=1010)"});
  // The first refusal warns at once. The warning gives the reason, the bound's value and the
  // setting that sets it.
  EXPECT_EQ(logged(address(1), 11, 1010, kNow),
            Lines{"WARN  kestrum] not registering client 192.0.2.1:11 (nat=1010): its address "
                  "holds its most clients, 1 (KESTRUM_MAX_CLIENTS_PER_ADDRESS)"});
  // A second refusal one second later falls inside the interval, so it logs nothing but is
  // counted.
  EXPECT_EQ(logged(address(1), 12, 1012, kNow + seconds(1)), Lines{});
  // .2 is still created: a new address is welcome while the total has room (1 of 2 held).
  EXPECT_EQ(logged(address(2), 10, 1010, kNow + seconds(2)),
            Lines{"INFO  kestrum] setting mapping: 192.0.2.2:10 (nat=1010)"});
  // .3 meets the full total of 2. It is silent and is the second silent refusal counted.
  EXPECT_EQ(logged(address(3), 10, 1010, kNow + seconds(9)), Lines{});
  // A known client's new NAT-mapped port is still logged and taken.
  EXPECT_EQ(logged(address(1), 10, 1011, kNow + seconds(9)),
            Lines{"INFO  kestrum] setting mapping to new nat port: 192.0.2.1:10 (nat=1011) "
                  "(oldnat=1010)"});
  // At exactly kNow + kRefusalWarningInterval the next warning comes, so reaching the interval
  // from the last warning is enough. Its count, 2, is the silent refusals at kNow + 1s and kNow +
  // 9s; the NAT change at kNow + 9s is not a refusal.
  EXPECT_EQ(logged(address(3), 10, 1010, kNow + kRefusalWarningInterval),
            Lines{"WARN  kestrum] not registering client 192.0.2.3:10 (nat=1010): the registry "
                  "holds its most clients, 2 (KESTRUM_MAX_CLIENTS); 2 more refused since the "
                  "last warning"});
  // One second later it is silent again, so the interval now runs from the warning at kNow +
  // kRefusalWarningInterval.
  EXPECT_EQ(logged(address(3), 10, 1010, kNow + kRefusalWarningInterval + seconds(1)), Lines{});
  // After all the refusals, .1 still holds only its first client, now with the new NAT port 1011,
  // and .3 was never added.
  EXPECT_EQ(connections.list(address(1)).size(), 1u);
  EXPECT_EQ(connections.list(address(1))[0].nat_port, 1011);
  EXPECT_TRUE(connections.list(address(3)).empty());
}

// The raw values of the two settings, with nullopt meaning unset. An empty faults list means the
// test does not check the fault text for that row.
struct SettingCase {
  std::optional<std::string_view> clients, per_address;
  RegistryLimits want;
  Lines faults;
};

// The rows pin the ranges: clients from 1 to 100000000, and per address from 1 to 65536. Both ends
// are accepted, and one past each end is refused, as is the empty string. Rows such as "1e6", "
// 10" and "-1" check only that the defaults result and how many faults there are.
TEST(RegistryLimits, SettingsAreNumbersWithinRangeElseTheDefaultWithAWarning) {
  const RegistryLimits kDefault = kDefaultRegistryLimits;
  const std::vector<SettingCase> cases = {
      {std::nullopt, std::nullopt, kDefault, {}},
      {"500000", "4096", {.clients = 500'000, .clients_per_address = 4096}, {}},
      {"1", "1", {.clients = 1, .clients_per_address = 1}, {}},
      {"100000000", "65536", {.clients = 100'000'000, .clients_per_address = 65'536}, {}},
      {"0",
       "65537",
       kDefault,
       {"invalid KESTRUM_MAX_CLIENTS '0' (want a number from 1 to 100000000; the default "
        "4000000 applies)",
        "invalid KESTRUM_MAX_CLIENTS_PER_ADDRESS '65537' (want a number from 1 to 65536; the "
        "default 16384 applies)"}},
      {"100000001",
       "",
       kDefault,
       {"invalid KESTRUM_MAX_CLIENTS '100000001' (want a number from 1 to 100000000; the "
        "default 4000000 applies)",
        "invalid KESTRUM_MAX_CLIENTS_PER_ADDRESS '' (want a number from 1 to 65536; the default "
        "16384 applies)"}},
      {"1e6", "+5", kDefault, {}},
      {" 10", "10 ", kDefault, {}},
      {"18446744073709551617", "-1", kDefault, {}},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(std::string(c.clients.value_or("(unset)")) + " " +
                 std::string(c.per_address.value_or("(unset)")));
    const LimitsSpec spec = parse_registry_limits(c.clients, c.per_address);
    EXPECT_EQ(spec.limits, c.want);
    // Rows with an empty faults list skip the exact text comparison; the count check below still
    // applies to them.
    if (!c.faults.empty()) {
      EXPECT_EQ(spec.faults, c.faults);
    }
    // Every value not taken is reported.
    const std::size_t taken = (spec.limits.clients != kDefault.clients ? 1 : 0) +
                              (spec.limits.clients_per_address != kDefault.clients_per_address);
    const std::size_t given = (c.clients ? 1 : 0) + (c.per_address ? 1 : 0);
    EXPECT_EQ(spec.faults.size(), given - taken);
  }
}

// configure_registry_limits writes each parse fault to stderr, between "warning: " and ", ignoring
// it". 'many' is not a number, so the clients default applies, while 200 is accepted and writes
// nothing.
TEST(RegistryLimits, ConfiguringWritesOneWarningPerFaultyValue) {
  // The capture starts before the call, so the warning written while configuring is caught.
  StderrCapture capture;
  const RegistryLimits limits = configure_registry_limits("many", "200");
  EXPECT_EQ(limits, (RegistryLimits{.clients = kDefaultRegistryLimits.clients,
                                    .clients_per_address = 200}));
  EXPECT_EQ(capture.take(),
            "warning: invalid KESTRUM_MAX_CLIENTS 'many' (want a number from 1 to 100000000; the "
            "default 4000000 applies), ignoring it\n");
}

// A requester that the registry has no room for is served as one that is
// not registered: its introduction request is looked up and answered, with
// the same lines and replies, and it is not in the registry afterwards.
TEST(RegistryLimits, ARefusedRequesterIsStillIntroduced) {
  ::kestrum::testing::ensure_logging();
  // A total of 1 and 1 per address: once A registers, B is refused.
  RelayState relay{.own = {.port = 14763, .interfaces = {}},
                   .connections = Connections({.clients = 1, .clients_per_address = 1}),
                   .budget = Budget(kDefaultBudget),
                   .counters = {}};
  // Builds the datagram's source as an IPv4 sockaddr_storage. The storage starts zeroed, the port
  // is put in network order with htons, and the octets are copied in the order Ipv4 stores them.
  const auto source = [](Ipv4 ip, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.octets.data(), 4);
    return storage;
  };
  const Ipv4 a{{203, 0, 113, 7}};
  const Ipv4 b{{198, 51, 100, 4}};
  const auto send = [&](const sockaddr_storage& from, std::vector<std::uint8_t> bytes,
                        std::vector<Reply>& replies) {
    StderrCapture capture;
    handle_packet(relay, Datagram{std::as_bytes(std::span(bytes)), from, Ipv4{{192, 0, 2, 1}}},
                  kNow, replies);
    return log_lines(capture.take());
  };
  // A's registration adds no reply: after B's request, exactly two replies are present.
  std::vector<Reply> replies;
  send(source(a, 801), {0x02, 0xBC}, replies);  // A: declared port 700
  // B, declared port 500, from 601, asks for A.
  EXPECT_EQ(send(source(b, 601), {0x01, 0xF4, 203, 0, 113, 7, 0x02, 0xBC}, replies),
            (Lines{"WARN  kestrum] not registering client 198.51.100.4:500 (nat=601): the "
                   "registry holds its most clients, 1 (KESTRUM_MAX_CLIENTS)",
                   "INFO  kestrum] client 198.51.100.4:500 (nat=601) requested target: "
                   "203.0.113.7:700 (nat=801)"}));
  // The request is answered even though B was refused registration, with one reply to each side.
  ASSERT_EQ(replies.size(), 2u);
  const auto bytes = [](const Reply& r) {
    std::vector<std::uint8_t> out;
    for (const std::byte x : r.data()) out.push_back(static_cast<std::uint8_t>(x));
    return out;
  };
  // The first reply goes to B's NAT port 601 and carries A's address 203.0.113.7. The second goes
  // to A's NAT port 801 and carries B's address 198.51.100.4.
  EXPECT_EQ(ntohs(replies[0].to.sin_port), 601);
  EXPECT_EQ(bytes(replies[0]), (std::vector<std::uint8_t>{0x02, 0xBC, 0x03, 0x21, 203, 0, 113, 7}));
  EXPECT_EQ(ntohs(replies[1].to.sin_port), 801);
  EXPECT_EQ(bytes(replies[1]),
            (std::vector<std::uint8_t>{0x01, 0xF4, 0x02, 0x59, 198, 51, 100, 4}));
  // B is not held. The counters show one refusal, clients still at 1 (A alone), and one
  // introduction.
  EXPECT_TRUE(relay.connections.list(b).empty());
  EXPECT_EQ(relay.counters.registrations_refused.get(), 1u);
  EXPECT_EQ(relay.counters.clients.get(), 1u);
  EXPECT_EQ(relay.counters.introductions.get(), 1u);

  // Asking for someone unknown: the unknown-target warning, nothing sent.
  replies.clear();
  EXPECT_EQ(send(source(b, 601), {0x01, 0xF4, 10, 0, 0, 1, 0x02, 0xBC}, replies),
            Lines{"WARN  kestrum] client 198.51.100.4:500 (nat=601) requested unknown target: "
                  "10.0.0.1:700"});
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(relay.counters.registrations_refused.get(), 2u);
  EXPECT_EQ(relay.counters.unknown_targets.get(), 1u);
}

}  // namespace
}  // namespace kestrum
