// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// kestrum-peer: a command-line front of the client library's `Session`. It
// resolves the relay's name, owns standard input and standard output, and
// takes one peer; the library does the rest.
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <kestrum/peer.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/process_start.h"
#include "base/write_all.h"
#include "peer/datagrams.h"
#include "peer/endpoint_format.h"
#include "peer/line_reader.h"
#include "peer/options.h"
#include "peer/printable.h"
#include "peer/relay_watch.h"
#include "peer/rendezvous.h"
#include "peer/socket_address.h"

namespace kestrum::peer {
namespace {

std::string os_error(int error) { return std::system_category().message(error); }

long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

void print(std::string_view line) { (void)write_all(1, fmt::format("{}\n", line)); }

// The family an address is of, as an index: 0 IPv4, 1 IPv6.
std::size_t family_index(const Address& ip) { return ip.is_ipv6() ? 1 : 0; }
std::string_view family_name(std::size_t family) { return family == 0 ? "IPv4" : "IPv6"; }

// The address of each family that `host` stands for, none where it has
// none: of a name, the first of each family that getaddrinfo gives, in its
// order; of an IPv6 address in brackets, that address alone. Or why there is
// none; `what` names the host.
using HostAddresses = std::array<std::optional<Address>, 2>;
std::variant<HostAddresses, std::string> resolve_host(const std::string& host,
                                                      std::string_view what) {
  HostAddresses found;
  if (host.starts_with('[')) {
    // As the command line took it: an IPv6 address, or an IPv4-mapped one.
    const std::optional<Endpoint> literal = parse_endpoint(host + ":1");
    if (!literal) return fmt::format("invalid {} host '{}'", what, host);
    found[family_index(literal->ip)] = literal->ip;
    return found;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &results); status != 0) {
    return fmt::format("cannot resolve {} host '{}': {}", what, host,
                       status == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(status));
  }
  for (const addrinfo* info = results; info != nullptr; info = info->ai_next) {
    const std::optional<Endpoint> at = endpoint_of(info->ai_addr, info->ai_addrlen);
    if (at && !found[family_index(at->ip)]) found[family_index(at->ip)] = at->ip;
  }
  ::freeaddrinfo(results);
  if (!found[0] && !found[1]) {
    return fmt::format("cannot resolve {} host '{}': no IPv4 or IPv6 address", what, host);
  }
  return found;
}

// The relays `names` name, each once: a host's address of each family at
// its port, so that a dual-stack host is a relay of each family; or why they
// cannot be found.
std::variant<std::vector<Endpoint>, std::string> resolve_relays(std::span<const RelayName> names) {
  std::vector<Endpoint> relays;
  for (const RelayName& name : names) {
    if (!name.port) {
      auto found = lookup_relays(name.host);
      if (const auto* error = std::get_if<std::string>(&found)) return *error;
      const auto& set = std::get<std::vector<Endpoint>>(found);
      relays.insert(relays.end(), set.begin(), set.end());
      continue;
    }
    const auto ips = resolve_host(name.host, "relay");
    if (const auto* error = std::get_if<std::string>(&ips)) return *error;
    for (const std::optional<Address>& ip : std::get<HostAddresses>(ips)) {
      if (ip) relays.push_back({.ip = *ip, .port = *name.port});
    }
  }
  return as_set(std::move(relays));
}

// Introductions of the --connect target tried at once, and kept: the ones
// being punched and those whose punch ended, which a later datagram of theirs
// still connects. The oldest ended one makes room for a new one.
constexpr std::size_t kMaxCandidates = 2 * kMaxPunching;

// The program around the session: it takes its one peer, keeps the lines
// typed before that, and prints what happens, the public address first when
// it is asked for.
class Program {
 public:
  // `stun`: the STUN servers asked, an IPv4 one first.
  Program(Session& session, std::span<const Endpoint> relays, std::optional<Endpoint> target,
          std::vector<Endpoint> stun, std::optional<Endpoint> turn)
      : session_(session), watch_(relays, std::move(stun)), target_(target), turn_(turn) {}

  // Prints `event`, accepting or refusing an offer; while a public address is
  // awaited and none has come, keeps the other events for after it. Returns
  // the error that ends the program: the relay, or every relay of a set in
  // turn, did not answer, of each family that has relays; or no STUN server
  // did.
  [[nodiscard]] std::optional<std::string> handle(const Event& event);

  // Sends `text` (at most `kMaxMessage` bytes) to the peer, or keeps it until
  // there is one; says so on standard error when `kMaxPending` lines wait or
  // the send fails.
  void send_line(std::string_view text);

 private:
  // An introduction of the --connect target, accepted while none is connected.
  struct Candidate {
    Endpoint peer;
    bool ended;  // its punch found no direct path
  };

  // Without --connect the first peer offered is taken, and only that one
  // again, unless its punch found no direct path and an introduction at the
  // TURN server's address follows: the same peer, asking again through its
  // allocation, which is taken instead. With --connect, every introduction of
  // the target is a candidate until
  // one connects: a forged one with a wrong NAT-mapped port gets its punch,
  // and the genuine one its own. Prints and accepts `intro`, or refuses it;
  // always one whose endpoint no peer can be at.
  void offered(const Introduction& intro);
  // With --connect: `peer` answered. The first candidate to do so is the
  // peer; the others are closed.
  void connected(Endpoint peer);

  Session& session_;
  RelayWatch watch_;  // when silence ends the program
  const std::optional<Endpoint> target_;
  std::vector<Event> held_;             // the events that arrived before a public address
  std::optional<Endpoint> accepted_;    // the peer taken
  std::uint16_t accepted_port_ = 0;     // the port it declared
  std::vector<Candidate> candidates_;   // with --connect, until one connects
  std::vector<std::string> waiting_;    // lines typed before a peer was taken
  const std::optional<Endpoint> turn_;  // the TURN server
  bool taken_ended_ = false;            // the peer taken found no direct path
  bool taken_connected_ = false;
  // The lines sent to the peer taken before it connected, for another taken
  // in its place.
  std::vector<std::string> unconnected_;
};

void Program::offered(const Introduction& intro) {
  const Endpoint declared{.ip = intro.ip, .port = intro.port};
  const Endpoint peer = direct_endpoint(intro);
  const auto introduced = [&] {
    print(fmt::format("introduced to {} (nat={})", declared, intro.nat_port));
    (void)session_.accept(intro);  // refuses only what is refused below
  };
  if (accepted_ && peer == *accepted_) return;  // taken already: nothing new
  // The peer taken, asking again through its allocation after no direct
  // path: at the TURN server's address, declaring the same port. Nothing
  // proves it is the same peer (nothing proved the first introduction
  // either), but another peer must at least declare what it declared.
  if (!target_ && accepted_ && taken_ended_ && !taken_connected_ && turn_ &&
      intro.ip == turn_->ip && intro.port == accepted_port_ && is_unicast(peer)) {
    (void)session_.close(*accepted_);
    accepted_ = peer;
    taken_ended_ = false;
    introduced();
    for (const std::string& text : std::exchange(unconnected_, {})) send_line(text);
    return;
  }
  if (accepted_ || (target_ && !describes(intro, *target_)) || !is_unicast(peer)) {
    print(fmt::format("refused introduction to {} (nat={})", declared, intro.nat_port));
    return;
  }
  if (!target_) {
    accepted_ = peer;
    accepted_port_ = intro.port;
    introduced();
    for (const std::string& text : std::exchange(waiting_, {})) send_line(text);
    return;
  }
  if (std::ranges::find(candidates_, peer, &Candidate::peer) != candidates_.end()) return;
  // No more punches at once than the session runs; a candidate left out now
  // is introduced again by the next answer to the requests.
  if (std::ranges::count(candidates_, false, &Candidate::ended) >=
      static_cast<std::ptrdiff_t>(kMaxPunching)) {
    return;
  }
  if (candidates_.size() == kMaxCandidates) {
    const auto oldest = std::ranges::find(candidates_, true, &Candidate::ended);
    (void)session_.close(oldest->peer);
    candidates_.erase(oldest);
  }
  candidates_.push_back({.peer = peer, .ended = false});
  introduced();
}

void Program::connected(Endpoint peer) {
  if (accepted_ || !target_) return;
  accepted_ = peer;
  for (const Candidate& candidate : std::exchange(candidates_, {})) {
    if (candidate.peer != peer) (void)session_.close(candidate.peer);
  }
  for (const std::string& text : std::exchange(waiting_, {})) send_line(text);
}

std::optional<std::string> Program::handle(const Event& event) {
  // A silence: the line printed, or the error that ends the program.
  const auto told = [](RelayWatch::Verdict verdict) -> std::optional<std::string> {
    if (verdict.ends) return std::move(verdict.line);
    print(verdict.line);
    return std::nullopt;
  };
  if (const auto* discovered = std::get_if<PublicAddress>(&event)) {
    if (!watch_.learned(discovered->address)) return std::nullopt;
    print(fmt::format("public address {}", discovered->address));
    for (const Event& held : std::exchange(held_, {})) {
      if (auto error = handle(held)) return error;
    }
  } else if (const auto* unanswered = std::get_if<StunUnanswered>(&event)) {
    if (auto verdict = watch_.stun_unanswered(unanswered->server)) {
      return told(*std::move(verdict));
    }
  } else if (const auto* silent = std::get_if<RelayUnreachable>(&event)) {
    return told(watch_.unreachable(silent->relay));
  } else if (watch_.holding()) {
    held_.push_back(event);
  } else if (const auto* answered = std::get_if<RelayAnswered>(&event)) {
    watch_.answered(answered->relay);
    print(fmt::format("registered with relay {} from port {}", answered->relay, session_.port()));
  } else if (const auto* offer = std::get_if<Offered>(&event)) {
    offered(offer->introduction);
  } else if (const auto* connection = std::get_if<Connected>(&event)) {
    // Printed first, so that the lines that waited follow the connection.
    print(fmt::format("connected to {}{}", connection->peer,
                      connection->relayed ? " through the TURN server" : ""));
    connected(connection->peer);
    if (accepted_ == connection->peer) {
      taken_connected_ = true;
      unconnected_.clear();
    }
  } else if (const auto* moved = std::get_if<MovedToDirect>(&event)) {
    print(fmt::format("moved to a direct path to {}", moved->peer));
  } else if (const auto* allocation = std::get_if<TurnAllocated>(&event)) {
    print(fmt::format("relayed address {} on TURN server {}", allocation->relayed,
                      allocation->server));
  } else if (const auto* refused = std::get_if<TurnFailed>(&event)) {
    // The session goes on directly.
    print(refused->error.empty()
              ? fmt::format("no answer from TURN server {} within {} seconds", refused->server,
                            std::chrono::duration<double>(kStunTimeout).count())
              : fmt::format("TURN server {} refused the allocation: {}", refused->server,
                            printable(refused->error)));
  } else if (const auto* mapping = std::get_if<MappingPerDestination>(&event)) {
    print(
        fmt::format("NAT maps each destination to its own port ({} and {}): registering "
                    "through the TURN server",
                    mapping->stun_port, mapping->turn_port));
  } else if (const auto* failed = std::get_if<NoDirectPath>(&event)) {
    const auto candidate = std::ranges::find(candidates_, failed->peer, &Candidate::peer);
    if (candidate != candidates_.end()) candidate->ended = true;
    if (accepted_ == failed->peer) taken_ended_ = true;
    print(fmt::format("no direct path to {} within {} seconds", failed->peer,
                      whole_seconds(kPunchTimeout)));
  } else if (const auto* gone = std::get_if<Disconnected>(&event)) {
    print(fmt::format("disconnected from {}", gone->peer));
  } else if (const auto* message = std::get_if<MessageReceived>(&event)) {
    const std::string_view text(reinterpret_cast<const char*>(message->data.data()),
                                message->data.size());
    print(fmt::format("message from {}: {}", message->peer, printable(text)));
  }
  return std::nullopt;
}

void Program::send_line(std::string_view text) {
  if (!accepted_) {
    if (waiting_.size() < kMaxPending) {
      waiting_.emplace_back(text);
      return;
    }
  } else if (const std::error_code error =
                 session_.send(*accepted_, std::as_bytes(std::span(text)));
             !error) {
    if (!taken_connected_ && unconnected_.size() < kMaxPending) unconnected_.emplace_back(text);
    return;
  } else if (error != SendError::queue_full) {
    (void)write_all(2, fmt::format("kestrum-peer: line not sent: {}\n", error.message()));
    return;
  }
  (void)write_all(2, fmt::format("kestrum-peer: line not sent: {} lines already wait for the "
                                 "connection\n",
                                 kMaxPending));
}

// Runs the peer until an error ends it; returns that error.
std::string run(const PeerOptions& options) {
  const auto resolved = resolve_relays(options.relays);
  if (const auto* error = std::get_if<std::string>(&resolved)) return *error;
  const auto& all_relays = std::get<std::vector<Endpoint>>(resolved);
  if (const auto bad = std::ranges::find_if_not(all_relays, is_unicast); bad != all_relays.end()) {
    return fmt::format("relay {} is not a unicast address", *bad);
  }
  if (all_relays.size() > kMaxRelays) {
    return fmt::format("a set of {} relays is more than {}", all_relays.size(), kMaxRelays);
  }
  std::array<std::size_t, 2> counts{};  // relays of each family
  for (const Endpoint& relay : all_relays) ++counts[family_index(relay.ip)];
  const bool both = counts[0] > 0 && counts[1] > 0;
  // "a set of 3 relays", or of one family beside the other's: "3 IPv6 relays".
  const auto set_of = [&](std::size_t family) {
    return both ? fmt::format("a set of {} {} relays", counts[family], family_name(family))
                : fmt::format("a set of {} relays", counts[family]);
  };
  // The STUN server's address of each family: each family's public address
  // places that family's home, so a family with a set of relays and no STUN
  // address of its own is left out, and only when that leaves no relays is
  // the reason an error.
  HostAddresses stun_ips;
  if (!options.stun_host.empty()) {
    auto found = resolve_host(options.stun_host, "STUN server");
    if (const auto* error = std::get_if<std::string>(&found)) return *error;
    stun_ips = std::get<HostAddresses>(found);
  }
  std::array<std::string, 2> left_out;  // why a family is left out, or ""
  for (std::size_t family = 0; family < 2; ++family) {
    if (counts[family] < 2 || stun_ips[family]) continue;
    left_out[family] =
        options.stun_host.empty()
            ? fmt::format("{} needs --stun: the public address picks the relay", set_of(family))
            : fmt::format("STUN server host '{}' has no {} address, which {} needs",
                          options.stun_host, family_name(family), set_of(family));
  }
  if ((counts[0] == 0 || !left_out[0].empty()) && (counts[1] == 0 || !left_out[1].empty())) {
    return left_out[left_out[0].empty() ? 1 : 0];
  }
  for (std::size_t family = 0; family < 2; ++family) {
    if (left_out[family].empty()) continue;
    (void)write_all(2, fmt::format("kestrum-peer: leaving out the {} {} relays: {}\n",
                                   counts[family], family_name(family), left_out[family]));
    counts[family] = 0;
  }
  std::vector<Endpoint> relays;
  std::ranges::copy_if(all_relays, std::back_inserter(relays),
                       [&](const Endpoint& relay) { return counts[family_index(relay.ip)] > 0; });
  if (options.connect && counts[family_index(options.connect->ip)] == 0) {
    return fmt::format("no {} relay to ask for the peer {}",
                       family_name(family_index(options.connect->ip)), *options.connect);
  }
  // The STUN server over each family the relays have.
  std::vector<Endpoint> stun;
  if (!options.stun_host.empty()) {
    for (std::size_t family = 0; family < 2; ++family) {
      if (counts[family] == 0 || !stun_ips[family]) continue;  // a home of one needs no address
      const Endpoint server{.ip = *stun_ips[family], .port = options.stun_port};
      if (!is_unicast(server)) {
        return fmt::format("STUN server {} is not a unicast address", server);
      }
      stun.push_back(server);
    }
    if (stun.empty()) {
      return fmt::format("STUN server host '{}' has no {} address, as the relays have",
                         options.stun_host, family_name(counts[0] > 0 ? 0 : 1));
    }
  }

  std::optional<TurnServer> turn;
  if (!options.turn_host.empty()) {
    // One server: its IPv4 address where it has one, as behind IPv4 NATs
    // relaying is needed most; the allocation is of the server's family (an
    // IPv6 server is asked for an IPv6 relayed address).
    const auto found = resolve_host(options.turn_host, "TURN server");
    if (const auto* error = std::get_if<std::string>(&found)) return *error;
    const auto& ips = std::get<HostAddresses>(found);
    const Endpoint server{.ip = ips[0] ? *ips[0] : *ips[1], .port = options.turn_port};
    if (!is_unicast(server)) return fmt::format("TURN server {} is not a unicast address", server);
    auto password = turn_password(options.turn_password_file, std::getenv("KESTRUM_TURN_PASSWORD"));
    if (const auto* error = std::get_if<UsageError>(&password)) return error->message;
    turn = TurnServer{.endpoint = server,
                      .username = options.turn_user,
                      .password = std::get<std::string>(std::move(password)),
                      .policy = options.relayed};
  }

  const std::optional<Endpoint> turn_endpoint = turn ? std::optional(turn->endpoint) : std::nullopt;
  auto opened = turn ? Session::open(relays, options.port, *std::move(turn))
                     : Session::open(relays, options.port);
  if (const auto* error = std::get_if<std::error_code>(&opened)) {
    return fmt::format("cannot bind UDP port {}: {}", options.port, error->message());
  }
  Session& session = std::get<Session>(opened);
  for (const Endpoint& server : stun) {
    if (const std::error_code error = session.discover(server)) {
      return fmt::format("cannot start STUN discovery: {}", error.message());
    }
  }
  Program program(session, relays, options.connect, stun, turn_endpoint);
  // --connect takes only a unicast endpoint of a family with relays, which
  // connect never refuses.
  if (options.connect) (void)session.connect(*options.connect);
  if (options.message) program.send_line(*options.message);

  LineReader input;
  bool input_open = true;
  for (;;) {
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(session.deadline() - Clock::now());
    pollfd ready[2] = {{.fd = session.fd(), .events = POLLIN, .revents = 0},
                       {.fd = input_open ? 0 : -1, .events = POLLIN, .revents = 0}};
    if (::poll(ready, 2, static_cast<int>(std::max<long long>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      return fmt::format("poll failed: {}", os_error(errno));
    }

    if (const std::error_code error = session.process()) {
      return fmt::format("receive failed: {}", error.message());
    }
    while (const std::optional<Event> event = session.next_event()) {
      if (auto error = program.handle(*event)) return *error;
    }

    if (ready[1].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      std::vector<InputLine> lines;
      if (n > 0) {
        lines = input.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        input_open = false;
        if (auto last = input.finish()) lines.push_back(*std::move(last));
      }
      for (const InputLine& line : lines) {
        if (line.size > kMaxMessage) {
          (void)write_all(2, fmt::format("kestrum-peer: line of {} bytes not sent: at most {}\n",
                                         line.size, kMaxMessage));
        } else {
          program.send_line(line.text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::peer

int main(int argc, char** argv) {
  using namespace kestrum::peer;
  kestrum::prepare_process();
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const ParsedOptions parsed = parse_peer_options(args);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    (void)kestrum::write_all(1, kPeerHelp);
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    (void)kestrum::write_all(
        2, fmt::format("kestrum-peer: {}\nTry 'kestrum-peer --help' for more information.\n",
                       usage->message));
    return 1;
  }
  const std::string error = run(std::get<PeerOptions>(parsed));
  (void)kestrum::write_all(2, fmt::format("kestrum-peer: {}\n", error));
  return 1;
}
