// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// kestrum-peer, the client library of the kestrum relay: hole punching
// through NAT to any number of peers from one UDP socket. This is its C++20
// interface; <kestrum/peer.h> is the C one.
//
// Two ways to drive it. `Peer` has no I/O of its own: it is told what arrives
// and what time it is, and answers with the datagrams to send and the events
// to report, for an application with its own socket loop. `Session` owns the
// UDP socket around a `Peer`: put its descriptor and deadline into a poll or
// epoll loop and call `process`, or call `wait` in a simple program.
//
// A peer registers with the relay and keeps its registration fresh, and
// probes the relay with every refresh, so that it reports the relay falling
// silent and coming back. A probe is one byte, which the relay
// echoes; the peer draws a byte at random for each round of probes and takes
// as the relay's echo only a one-byte datagram from that relay carrying the
// byte it sent (anyone who can forge the relay's address must guess it, one
// chance in 256 a datagram). Asked to connect to a target, it asks the relay
// to introduce it until a peer that the target describes is connected, or
// `kConnectTimeout` passes (each request makes the relay send the target its
// introduction again, so a copy lost on the way is made up for): an
// introduction is no proof, as anyone who can forge the relay's address can
// send one, but only the genuine peer answers at the endpoint it names.
//
// A deployment that outgrows one relay runs a set of independent ones. Every
// peer orders the set the same way for a public address by rendezvous
// (highest-random-weight) hashing, so everyone agrees where a peer lives: it
// registers only at the first relay in the order for its own public address,
// its home, and whoever looks for it asks the first relay in the order for its
// address. A peer in a set probes with every refresh; when the relay it is
// registered at stops echoing, it moves to the next relay in its order, and
// back home once home echoes a probe sent to it. Each request for a target
// goes to the target's next relay in the same order, so one that brings no
// introduction is followed by one to the next relay. A set has at most
// `kMaxRelays` relays.
//
// Relays may be of both families. Each family's relays are a set of their
// own with a home of its own, placed by this peer's public address of that
// family: a peer with IPv4 and IPv6 relays is registered at an IPv4 home and
// an IPv6 home at once, probes, refreshes and moves each on its own, and asks
// for a target only the relays of the target's family (none: nothing is
// sent). An IPv6 relay introduces IPv6 peers only, an IPv4 relay IPv4 ones.
//
// Asked to, a peer learns its own public address from a STUN server (RFC
// 5389 Binding, answered also by RFC 3489 servers) from the same socket, so
// through the same NAT mapping, as its relay traffic: the address of the
// server's family, one discovery of each family at a time.
//
// An introduction is an offer, never an order: the relay sends one to anyone
// someone asks for, and anyone can forge one. The peer reports it and sends
// nothing to the endpoint it names until the application accepts it. On
// acceptance it sends hello datagrams to the other peer's public address at
// its NAT-mapped port until a datagram of that peer arrives from there
// (connected) or `kPunchTimeout` passes (no direct path). An accepted peer
// stays until the application closes it; another introduction, of whomever,
// never replaces it. Relay datagrams are accepted only from the relay's
// endpoint (directly or through the TURN allocation), peer datagrams only
// from an accepted peer's (or from the other endpoint it answered from; see
// below).
//
// Hellos are bounded so that introductions cannot turn the peer into a
// reflector: at most `kHellosPerPunch` per accepted introduction, one punch
// at a time per endpoint, and at most `kMaxPunching` punches at once of
// introductions of targets of `connect`, and as many of the others, so at
// most 2 * kMaxPunching * kHellosPerPunch / kPunchTimeout (80) hellos a
// second besides the keep-alive of each connected peer every
// `kRefreshInterval`. Accepted introductions nobody asked for thus never hold
// up the punch of a target, and a waiting peer whose datagram arrives is
// connected at once. An introduction of an accepted peer is not offered again;
// one whose punch ended is punched again. One offered and not accepted is not
// offered again within `kPunchTimeout`.
//
// Two peers behind one NAT that does not hairpin (two devices of one home
// network) cannot reach each other at their shared public address. So an
// accepted introduction of that address (this peer's own as STUN told it, or
// any while the peer does not know its own, but never a loopback address or
// one of a local network, which is reached directly) is also looked for on the local
// networks the application names (`set_local_networks`, as `Session` does
// from the system's interfaces): hellos go in turn to the public endpoint and
// to each network's broadcast address at the port the peer declared, within
// the same bounds. A hello or answer from a host of such a network, from the
// declared port of exactly one such accepted peer, not connected or within
// its punch's `kPunchTimeout`, makes that host's endpoint the peer's path:
// datagrams go there and are taken from there. The peer is
// still known by its introduction's endpoint in every call and event.
//
// Hole punching does not cross a NAT that maps each destination to its own
// port: the port the relay saw is not the one the other peer's datagrams
// come from or can reach. With a TURN server (`PeerConfig::turn`, RFC 8656)
// a peer takes an allocation there and, as its `RelayedPolicy` says, sends
// its relay datagrams and punches through it, so that the relay records and
// introduces the allocation's relayed address, which the other peer punches
// as any other. A NAT that maps per destination is found by comparing the
// port a STUN server (`discover`) saw with the one the TURN server saw.
// During a punch, a hello or answer that the allocation relays from the
// punched peer's address at another port than its introduction named is
// answered there, and that endpoint becomes its path as a local one does: so
// a peer behind such a NAT reaches a relayed one, and one side's allocation
// is enough for any pair. A direct one from another port is not taken: it
// may be anyone's behind the same NAT. The allocation is of the TURN
// server's family (an IPv6 server is asked for an IPv6 relayed address, and an
// allocation of the other family is refused as failed) and carries only that
// family: relays and peers of the other are reached directly, from the start,
// and their registration waits for nothing.
// The TURN server sees every byte it relays; the credentials decide only who
// may make allocations on it.
//
// A connected peer that says goodbye (as `close` does to a connected peer)
// or is not heard from within its timeout is `Disconnected` and forgotten.
//
// Messages are bytes, any content, at most `kMaxMessage` of them, each one
// UDP datagram: neither acknowledged nor resent. They, like every datagram
// of the relay's and the peers' own, are neither encrypted nor
// authenticated: protect what matters with DTLS or QUIC of the
// application's own over the punched path.
//
// Another protocol can run on the punched path: `send_datagram` sends bytes
// as they are, without a header of the library's, to a connected peer, and a
// datagram that a connected peer sends that is not the library's own is
// `DatagramReceived`. The library's own datagrams between peers all begin
// with the 8 bytes "KESTRUMP"; every datagram that does is the library's
// (one it cannot read is dropped), every other one the application's, and
// `send_datagram` refuses bytes that begin so (SendError::own_header). The
// first byte, 'K' (75), is none that DTLS (20 to 63, RFC 7983), STUN (0 to
// 3) or RTP and RTCP (128 to 191) begin with, so those never meet the rule.
// A QUIC packet with a short header (first byte 64 to 127, RFC 9443) may
// begin with 75, but its next 7 bytes are a connection ID or, without one, a
// protected packet number and ciphertext: random ones match "ESTRUMP" once
// in 2^56 packets, and the packet is then lost, as UDP may lose any.
// A foreign datagram counts only from the endpoint of a connected peer
// (from anyone else, or from an accepted peer not connected, punching or
// not, it is dropped, so that nobody else can inject one; nor does it
// connect one), and it counts as hearing from that peer for the peer
// timeout. It is at most `kMaxMessage` bytes each way,
// the same bound as a message: above the 1200 bytes QUIC needs and under
// what a 1280-byte path carries, so never fragmented; a longer one from a
// peer is dropped, as a narrower path would, so that a protocol probing the
// path's MTU finds 1223 bytes. The pass-through adds no protection, and the
// library's own datagrams stay unauthenticated whatever runs beside them:
// anyone who can forge the peer's address can still say its goodbye or keep
// it alive.
//
// Every `Session` call that can fail returns a `std::error_code`, empty on
// success, and the C interface the status of the same name: see
// <kestrum/peer.h> for how the two correspond.
//
// The classes' layouts are part of the C++ interface: the library's SONAME
// changes whenever one does (before its first release it stays), and a C++
// application runs only with the version it was built against (`version()`,
// KESTRUM_VERSION_STRING). The C interface keeps its handles opaque.
#pragma once

#include <kestrum/version.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

// What the shared library exports; everything else in it is hidden.
#define KESTRUM_PEER_API __attribute__((visibility("default")))

namespace kestrum::peer {

using Clock = std::chrono::steady_clock;

// The version of the library running, "MAJOR.MINOR.PATCH": the
// KESTRUM_VERSION_STRING it was built as. The classes' layouts are part of
// the C++ interface, so a C++ application runs only with the version it was
// built against: compare at start, as `version() == KESTRUM_VERSION_STRING`.
[[nodiscard]] KESTRUM_PEER_API std::string_view version();

// An IP address of either family. An IPv4 address, a.b.c.d, is given as
// its four octets in address order ({a, b, c, d}); an IPv6 one as its 16
// octets with `Address::ipv6`, which takes an IPv4-mapped address
// (::ffff:a.b.c.d) for the IPv4 address it maps, so that each address has
// one value. The default is 0.0.0.0.
class Address {
 public:
  enum class Family : std::uint8_t { ipv4, ipv6 };

  constexpr Address() = default;
  constexpr Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : octets_{a, b, c, d} {}
  constexpr Address(const std::array<std::uint8_t, 4>& ipv4)  // NOLINT: implicit by design
      : octets_{ipv4[0], ipv4[1], ipv4[2], ipv4[3]} {}
  [[nodiscard]] static constexpr Address ipv6(const std::array<std::uint8_t, 16>& octets) {
    bool mapped = octets[10] == 0xFF && octets[11] == 0xFF;
    for (std::size_t i = 0; i < 10; ++i) mapped = mapped && octets[i] == 0;
    if (mapped) return {octets[12], octets[13], octets[14], octets[15]};
    Address address;
    address.family_ = Family::ipv6;
    address.octets_ = octets;
    return address;
  }

  [[nodiscard]] constexpr Family family() const { return family_; }
  [[nodiscard]] constexpr bool is_ipv4() const { return family_ == Family::ipv4; }
  [[nodiscard]] constexpr bool is_ipv6() const { return family_ == Family::ipv6; }
  // The four octets of an IPv4 address (zeros for an IPv6 one).
  [[nodiscard]] constexpr std::array<std::uint8_t, 4> ipv4() const {
    if (is_ipv6()) return {};
    return {octets_[0], octets_[1], octets_[2], octets_[3]};
  }
  // The 16 octets of an IPv6 address; of an IPv4 one, the address it maps to.
  [[nodiscard]] constexpr std::array<std::uint8_t, 16> ipv6() const {
    if (is_ipv6()) return octets_;
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, octets_[0], octets_[1], octets_[2], octets_[3]};
  }
  // Its octets as they go on the wire: 4 or 16.
  [[nodiscard]] constexpr std::span<const std::uint8_t> octets() const {
    return std::span(octets_).first(is_ipv4() ? 4 : 16);
  }

  // IPv4 before IPv6; in a family by octets.
  friend auto operator<=>(const Address&, const Address&) = default;

 private:
  Family family_ = Family::ipv4;
  std::array<std::uint8_t, 16> octets_{};  // IPv4 in the first 4, the rest zero
};

// A UDP endpoint: an address of either family and a port.
struct Endpoint {
  Address ip;
  std::uint16_t port;

  // By address, then port.
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d:port", or "[ipv6]:port" with the IPv6 address in any form that
// inet_pton reads (an IPv4-mapped one gives the IPv4 endpoint), with a port
// from 1 to 65535; nothing for anything else, such as a zone ("[fe80::1%eth0]"),
// or a text with a NUL byte anywhere in it.
[[nodiscard]] KESTRUM_PEER_API std::optional<Endpoint> parse_endpoint(std::string_view text);
// "a.b.c.d:port", or "[ipv6]:port" with the address as RFC 5952 writes it.
[[nodiscard]] KESTRUM_PEER_API std::string to_string(Endpoint endpoint);
// The address alone: "a.b.c.d", or the IPv6 address without brackets.
[[nodiscard]] KESTRUM_PEER_API std::string to_string(Address address);

// Whether `endpoint` can be a peer's, a relay's or a STUN server's: a port
// from 1 to 65535 at a unicast address, one a datagram reaches a single host
// at. Not unicast: 0.0.0.0/8, "this network", a source address only (Linux
// delivers a datagram sent to 0.0.0.0 to the local host); multicast,
// 224.0.0.0/4; the limited broadcast 255.255.255.255. Loopback, private and
// link-local addresses are unicast, and so is 240.0.0.0/4 below the
// broadcast, which Linux routes as unicast. A subnet's broadcast address
// cannot be told from the address alone: the system refuses a send to one
// (EACCES), and `Session::send` reports it.
// Not unicast over IPv6: the unspecified address ::, multicast ff00::/8, and
// link-local fe80::/10, which needs the zone (the interface) that an
// endpoint does not carry. Loopback ::1 is unicast.
[[nodiscard]] KESTRUM_PEER_API bool is_unicast(Endpoint endpoint);

// The relay's description of another peer.
struct Introduction {
  std::uint16_t port;              // the port the peer declared
  std::uint16_t nat_port;  // the source port the peer's datagrams reach the relay from
  Address ip;              // the peer's public address, of the relay's family

  friend bool operator==(const Introduction&, const Introduction&) = default;
};

// Whether `intro` describes the peer registered at `target`: its public
// address, and its declared or NAT-mapped port.
[[nodiscard]] KESTRUM_PEER_API bool describes(const Introduction& intro, Endpoint target);

// The endpoint peer datagrams of the introduced peer come from: its public
// address at its NAT-mapped port. An accepted peer is known by it.
[[nodiscard]] constexpr Endpoint direct_endpoint(const Introduction& intro) {
  return {.ip = intro.ip, .port = intro.nat_port};
}

// A STUN Binding transaction id: 12 random bytes.
using StunTransaction = std::array<std::byte, 12>;

// The longest message, in bytes. Its datagram, the 9-byte peer header and
// the message, is then 1232 bytes of UDP payload: what a path of 1280 bytes,
// IPv6's minimum MTU, carries under a 40-byte IPv6 and an 8-byte UDP header.
// So it passes unfragmented over every path that carries IPv6's minimum,
// also where an IPv4 datagram is translated to IPv6 on the way (NAT64,
// 464XLAT), and holds the 1200-byte datagrams QUIC needs.
inline constexpr std::size_t kMaxMessage = 1223;

inline constexpr Clock::duration kProbeInterval = std::chrono::milliseconds(500);
inline constexpr Clock::duration kProbeTimeout = std::chrono::seconds(3);
// The relay forgets a client 15 s after its last datagram.
inline constexpr Clock::duration kRefreshInterval = std::chrono::seconds(5);
// While waiting for an introduction of a target.
inline constexpr Clock::duration kRequestInterval = std::chrono::seconds(2);
inline constexpr Clock::duration kPunchInterval = std::chrono::milliseconds(200);
inline constexpr Clock::duration kPunchTimeout = std::chrono::seconds(5);
// One at acceptance, then one every `kPunchInterval` until `kPunchTimeout`.
inline constexpr int kHellosPerPunch = static_cast<int>(kPunchTimeout / kPunchInterval);
// STUN Binding retransmission: the first request, then one after each wait,
// each wait twice the one before starting at `kStunRto`; `kStunRequests` in
// all, and after the last a final wait of `kStunLastWait` before giving up
// (0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, unanswered at 39.5 s).
inline constexpr Clock::duration kStunRto = std::chrono::milliseconds(500);
inline constexpr int kStunRequests = 7;
inline constexpr Clock::duration kStunLastWait = 16 * kStunRto;
inline constexpr Clock::duration kStunTimeout =
    kStunRto * ((1 << (kStunRequests - 1)) - 1) + kStunLastWait;
// How long a peer under `RelayedPolicy::fallback` waits to register until it
// knows whether its NAT maps per destination.
inline constexpr Clock::duration kMappingWait = std::chrono::seconds(3);
// Punches beyond this many wait for one to end.
inline constexpr std::size_t kMaxPunching = 8;
// Messages waiting for the connection, per accepted peer.
inline constexpr std::size_t kMaxPending = 64;
// A connected peer heard from for this long is disconnected, unless the
// application sets another timeout.
inline constexpr Clock::duration kPeerTimeout = std::chrono::seconds(15);
// How long a target of `connect` is asked for before it is given up.
inline constexpr Clock::duration kConnectTimeout = std::chrono::seconds(30);
// The most datagrams one `Session::process` takes from the socket.
inline constexpr std::size_t kMaxDatagramsPerProcess = 256;
// The most local networks a peer looks for a peer on.
inline constexpr std::size_t kMaxLocalNetworks = 8;
// The most relays in a set: `Session::open` refuses more endpoints, and
// `lookup_relays` a DNS answer that lists more.
inline constexpr std::size_t kMaxRelays = 64;

// A local IPv4 network of this host: an address of an interface and its
// prefix length. Its broadcast address is the address with every host bit
// set.
struct LocalNetwork {
  std::array<std::uint8_t, 4> address;
  std::uint8_t prefix_length;  // 0 to 30: a network with a broadcast address
  friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
};

// How a peer with a TURN server uses it (see `TurnServer`).
enum class RelayedPolicy : std::uint8_t {
  never,     // direct paths only: no allocation is taken
  fallback,  // relayed when there is no direct path
  always,    // registers, asks and punches through the allocation from the start
};

// A TURN server (RFC 8656) for the connections that no direct path carries,
// with its long-term credentials.
struct TurnServer {
  Endpoint endpoint;
  std::string username;
  std::string password;
  RelayedPolicy policy = RelayedPolicy::fallback;
};

struct PeerConfig {
  // One relay, or a set of them; the order given does not matter, nor does
  // an endpoint given twice. In a set the peer registers once it knows its
  // public address, which `discover` learns. Relays of both families make a
  // set of each (a family with one relay registers at once, one with more
  // once its public address of that family is known), and the peer
  // registers in both.
  std::vector<Endpoint> relays;
  std::uint16_t port;  // the local UDP port, declared to the relay
  // Seeds the choice of the probe bytes. Draw it from a random source, as
  // `Session` does (getrandom): a seed others can guess lets them forge the
  // relay's echo.
  std::uint64_t probe_seed;
  // A connected peer not heard from for this long is disconnected.
  Clock::duration peer_timeout = kPeerTimeout;
  // None: direct paths only, as with `RelayedPolicy::never`.
  std::optional<TurnServer> turn = std::nullopt;
  // Seeds the TURN transaction ids; draw it from a random source, as
  // `Session` does, for the same reason as `probe_seed`.
  std::uint64_t turn_seed = 0;
};

// `relay` echoed a probe (the byte this peer sent it): it is reachable, and
// the registration sent before the probe has reached it. Reported when the
// peer comes to a relay, first and in a set after each move, and when a relay
// reported unreachable answers again. With relays of both families each
// family's home is reported on its own: `relay` tells which.
struct RelayAnswered {
  Endpoint relay;
  friend bool operator==(const RelayAnswered&, const RelayAnswered&) = default;
};
// `relay` echoed no probe within `kProbeTimeout`, once until it answers
// again. A peer with one relay goes on probing it with every refresh; in a
// set, it moves to the next relay in its order.
struct RelayUnreachable {
  Endpoint relay;
  friend bool operator==(const RelayUnreachable&, const RelayUnreachable&) = default;
};
// The relay introduced a peer; nothing is sent to it unless it is accepted.
// `peer` is the endpoint it would be known by once accepted,
// `direct_endpoint(introduction)`, as in every other event.
struct Offered {
  Endpoint peer;
  Introduction introduction;  // to accept, or to check against a target with `describes`
  friend bool operator==(const Offered&, const Offered&) = default;
};
// A datagram of an accepted peer arrived from `peer` (its address and
// NAT-mapped port): directly, or through the TURN server (`relayed`), which
// is so when it came through this peer's allocation or `peer` is at the TURN
// server's address.
struct Connected {
  Endpoint peer;
  bool relayed = false;
  friend bool operator==(const Connected&, const Connected&) = default;
};
// A connection relayed through this peer's allocation heard `peer` directly:
// its datagrams go directly from now on.
struct MovedToDirect {
  Endpoint peer;
  friend bool operator==(const MovedToDirect&, const MovedToDirect&) = default;
};
// The TURN server gave this peer an allocation: datagrams sent to `relayed`
// reach it through `server`, from the addresses it has permitted (the relays'
// and the peers' it punches).
struct TurnAllocated {
  Endpoint relayed;
  Endpoint server;
  friend bool operator==(const TurnAllocated&, const TurnAllocated&) = default;
};
// The TURN server refused the allocation (`error`, its code and reason, such
// as "401 Unauthorized", or what was wrong with its answer, such as "relayed
// address of another family") or did not answer (`error` empty), at first or,
// after `TurnAllocated`, to a refresh. The peer goes on directly, whatever
// its policy.
struct TurnFailed {
  Endpoint server;
  std::string error;
  friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};
// The STUN server and the TURN server see this peer's socket at different
// ports (or addresses): its NAT maps each destination to its own port, so
// that no other peer can reach the port an introduction names. With
// `RelayedPolicy::fallback` the peer registers through its allocation from
// then on.
struct MappingPerDestination {
  std::uint16_t stun_port;  // as the STUN server saw it
  std::uint16_t turn_port;  // as the TURN server saw it
  friend bool operator==(const MappingPerDestination&, const MappingPerDestination&) = default;
};
// An accepted peer's punch got no answer within `kPunchTimeout`. A datagram
// of it that arrives later still connects it. Also the target of `connect`,
// as given, when no peer it describes connected within `kConnectTimeout`.
struct NoDirectPath {
  Endpoint peer;
  friend bool operator==(const NoDirectPath&, const NoDirectPath&) = default;
};
// A connected peer said goodbye, or was not heard from within its timeout
// (`kPeerTimeout` unless the application set another). It is forgotten as if
// closed; another introduction of it is offered again.
struct Disconnected {
  Endpoint peer;
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct MessageReceived {
  Endpoint peer;
  std::vector<std::byte> data;
  friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};
// A datagram from the connected `peer` that is not the library's own, as it
// arrived: another protocol's (see `send_datagram`).
struct DatagramReceived {
  Endpoint peer;
  std::vector<std::byte> data;
  friend bool operator==(const DatagramReceived&, const DatagramReceived&) = default;
};

// The STUN server answered: `address` is this peer's public address and the
// port its socket is mapped to on the way to that server.
struct PublicAddress {
  Endpoint address;
  friend bool operator==(const PublicAddress&, const PublicAddress&) = default;
};
// The STUN server `server` gave no valid answer within `kStunTimeout`.
struct StunUnanswered {
  Endpoint server;
  friend bool operator==(const StunUnanswered&, const StunUnanswered&) = default;
};

using Event = std::variant<RelayAnswered, RelayUnreachable, Offered, Connected, NoDirectPath,
                           MessageReceived, PublicAddress, StunUnanswered, Disconnected,
                           DatagramReceived, TurnAllocated, TurnFailed, MappingPerDestination,
                           MovedToDirect>;

struct Outgoing {
  std::vector<std::byte> data;
  Endpoint to;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// What one call asks of the application: send `sends` in order, then report
// `events` in order.
struct Actions {
  std::vector<Outgoing> sends;
  std::vector<Event> events;
};

// What the library refuses. Also a `std::error_code` (of `error_category()`,
// messages as kestrum_describe's), as `Session` returns it beside the system's
// errors; never 0, which is no error.
enum class SendError : std::uint8_t {
  not_accepted = 1,  // no accepted peer at that endpoint
  too_long,          // above `kMaxMessage` bytes
  queue_full,        // `kMaxPending` messages already wait for the connection
  not_connected,     // `send_datagram` to an accepted peer not connected yet
  own_header,        // `send_datagram` of bytes that begin as the library's own datagrams
};

[[nodiscard]] KESTRUM_PEER_API const std::error_category& error_category();
[[nodiscard]] inline std::error_code make_error_code(SendError error) {
  return {static_cast<int>(error), error_category()};
}

class TurnLink;

class KESTRUM_PEER_API Peer {
 public:
  explicit Peer(PeerConfig config);
  // Movable, not copyable: it owns its TURN client.
  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&& other) noexcept;
  ~Peer();

  // Registers with the relay and probes it; in a set, waits for the public
  // address to know which relay; with relays of both families, so in each
  // family. With a TURN server (and a policy other than
  // never) it asks for an allocation too and registers only once it knows
  // how: under `RelayedPolicy::always` once the allocation is made
  // (`TurnAllocated`), through it; under fallback once the mapped ports that
  // the TURN server and a STUN server (`discover`, if one runs) see are
  // compared, through the allocation if they differ, or after
  // `kMappingWait`; directly as soon as the allocation fails (`TurnFailed`).
  // Relays of the family other than the TURN server's register at once,
  // directly. Call once, first.
  [[nodiscard]] Actions start(Clock::time_point now);

  // Gives the TURN allocation back, if there is one.
  [[nodiscard]] Actions stop(Clock::time_point now);

  // Asks the relay, now and every `kRequestInterval`, to introduce the peer
  // registered at `target` (its public address and declared or NAT-mapped
  // port), for `kConnectTimeout` from the latest call (then `NoDirectPath`
  // of `target`), until a peer that the target `describes` is connected: one whose
  // introduction the application accepted and whose endpoint answered. So a
  // forged introduction of the target, with a wrong NAT-mapped port, does
  // not end the requests, and the genuine one follows. Each introduction is
  // an offer; accepting one is still the application's choice, and an
  // application that wants one peer closes the others once it is connected.
  // In a set each request goes to the target's next relay in its order,
  // starting at its home. Only relays of the target's family are asked: with
  // none, nothing is sent, and the target is given up at the timeout. Nothing
  // when such a peer is connected already.
  [[nodiscard]] Actions connect(Endpoint target, Clock::time_point now);

  // Asks the STUN server at `server` for this peer's public address with a
  // Binding request of id `transaction`, which should be random, resent on
  // the `kStunRto` schedule until a response arrives from `server` that
  // answers it (`PublicAddress`) or the last wait passes (`StunUnanswered`).
  // Anything else from the server is ignored, an address of the other family
  // too. A discovery replaces the one before it of the same family; one of
  // each family may run at once. In a set, the answer decides the home relay
  // of the server's family, and a new public address a new home.
  [[nodiscard]] Actions discover(Endpoint server, const StunTransaction& transaction,
                                 Clock::time_point now);

  // Handles one datagram `data` received from `from`.
  [[nodiscard]] Actions receive(std::span<const std::byte> data, Endpoint from,
                                Clock::time_point now);

  // Takes the offered peer `intro` and punches towards it, unless a punch to
  // its endpoint runs already or it is connected; once a punch has ended
  // without a direct path, a new one starts. Nothing for an introduction
  // whose endpoint is not `is_unicast` (`Session::accept` refuses it).
  [[nodiscard]] Actions accept(const Introduction& intro, Clock::time_point now);

  // Forgets the accepted peer at `peer` and the messages waiting for it,
  // saying goodbye to it if it is connected; a punch waiting for room may
  // start. Nothing for an endpoint that is no accepted peer's (`accepted`
  // tells; `Session::close` returns an error).
  [[nodiscard]] Actions close(Endpoint peer, Clock::time_point now);

  // Does what is due at `now`: probes, refreshes, requests, punches, timeouts.
  [[nodiscard]] Actions tick(Clock::time_point now);

  // Sends `data` to the accepted peer at `peer`, or keeps it until that peer
  // is connected.
  [[nodiscard]] std::variant<Actions, SendError> send(Endpoint peer,
                                                      std::span<const std::byte> data);

  // Sends `data` as it is, one datagram without the library's header, to the
  // connected peer at `peer`; never kept. SendError::not_accepted, as `send`,
  // for an endpoint that is no accepted peer's; not_connected for one that is
  // not connected yet (wait for `Connected`); too_long above `kMaxMessage`
  // bytes; own_header for bytes that begin with "KESTRUMP".
  [[nodiscard]] std::variant<Actions, SendError> send_datagram(Endpoint peer,
                                                               std::span<const std::byte> data);

  // When `tick` next has something to do.
  [[nodiscard]] Clock::time_point next_tick() const;

  // How long a connected peer may stay silent before it is disconnected.
  void set_peer_timeout(Clock::duration timeout);
  // The local networks an introduction of this peer's own public address is
  // looked for on, replacing those before; at most `kMaxLocalNetworks` are
  // taken, and those with a prefix longer than 30 bits are left out. None
  // at first.
  void set_local_networks(std::span<const LocalNetwork> networks);
  // Whether `peer` is the endpoint of an accepted peer not closed since.
  [[nodiscard]] bool accepted(Endpoint peer) const;
  // Whether the relays include one of `family`, which a target of that
  // family needs to be asked for.
  [[nodiscard]] bool has_relays(Address::Family family) const;

 private:
  enum class Phase : std::uint8_t { waiting, punching, connected, failed };

  // An accepted peer, found by its endpoint in a hash map.
  struct Connection {
    Introduction intro;  // as first accepted
    Phase phase;
    // Accepted as an introduction of a target of `connect`: punched from its
    // own pool, so that offers nobody asked for cannot hold it up.
    bool requested;
    Clock::time_point punch_deadline;  // while punching
    Clock::time_point next_punch;      // while punching
    Clock::time_point last_heard;      // while connected
    Clock::time_point next_keepalive;  // while connected
    // Its key in `timers_`, while it has one: no later than what is due.
    std::optional<Clock::time_point> due;
    std::vector<std::vector<std::byte>> pending;  // at most `kMaxPending`, until connected
    // Also looked for on the local networks (in `searching_`): its address is
    // this peer's own, and it has no local endpoint yet.
    bool local_search = false;
    int hellos = 0;  // of the punch running or last run
    // The endpoint it answered from instead of its own, which is then its
    // path: on a local network, or, through the allocation, another port of its
    // address during its punch.
    std::optional<Endpoint> local;
    // Its datagrams go through this peer's TURN allocation.
    bool relayed = false;
  };

  // Endpoints and introductions as hash keys, mixed with a key of this peer's.
  struct KeyedHash {
    std::uint64_t key;
    std::size_t operator()(const Endpoint& endpoint) const;
    std::size_t operator()(const Introduction& intro) const;
  };

  // Accepted peers waiting for room to punch, oldest first; a peer that has
  // been closed or has started since stays until it comes to the front.
  struct Pool {
    std::size_t punching = 0;
    std::deque<Endpoint> waiting;
  };

  struct Request {
    Endpoint target;
    std::size_t sent;  // requests so far; the next goes to the relay of that rank
    Clock::time_point next;
    Clock::time_point until;  // given up then
    bool relayed = false;     // asked through the TURN allocation
  };

  // A STUN Binding transaction waiting for its response.
  struct Discovery {
    Endpoint server;
    StunTransaction transaction;
    int sent;                // requests so far
    Clock::time_point next;  // the next request, or giving up after the last
  };

  enum class RelayState : std::uint8_t { unknown, answered, unreachable };

  // The relays of one address family and this peer's place among them. Each
  // family that has relays has a home of its own, registered, probed,
  // refreshed and moved on its own, and a public address of its own that
  // places it: a peer with relays of both families is registered at an IPv4
  // relay and at an IPv6 one at once.
  struct Home {
    Address::Family family = Address::Family::ipv4;
    std::vector<Endpoint> relays;  // of this family, sorted
    // The relays in rendezvous order for the public address; empty in a set
    // until that is known. The peer is registered at `order[current]`.
    std::vector<Endpoint> order;
    std::size_t current = 0;
    RelayState state = RelayState::unknown;           // of `order[current]`
    std::optional<Clock::time_point> probe_deadline;  // set while a round of probes runs
    // The byte of the latest probes to `order[current]`, until echoed or
    // given up; and, away from home, that of the latest probe of home.
    std::optional<std::byte> probe_byte;
    std::optional<std::byte> home_probe_byte;
    Clock::time_point next_probe{};
    Clock::time_point next_refresh{};
    std::optional<Discovery> discovery;  // set while a STUN server of this family is asked
    std::optional<Address> public_ip;    // as that server answered
  };

  [[nodiscard]] Home& home_of(Address::Family family);
  [[nodiscard]] const Home& home_of(Address::Family family) const;
  [[nodiscard]] bool is_relay(Endpoint from) const;
  // Between two keep-alives of a connected peer: kRefreshInterval, or a
  // third of a shorter peer timeout.
  [[nodiscard]] Clock::duration keepalive_interval() const;
  // A byte for a new round of probes in `home`'s family.
  std::byte draw_probe_byte(const Home& home);
  // Registers at `home.order[index]` and probes it until it answers.
  void move_to(Home& home, std::size_t index, Actions& out, Clock::time_point now);
  // Starts a round of probes of `home`'s current relay.
  void start_probing(Home& home, Actions& out, Clock::time_point now);
  // Probes and refreshes what is due in `home` at `now`.
  void tick_home(Home& home, Actions& out, Clock::time_point now);
  // Resends or gives up `home`'s discovery when it is due.
  void tick_discovery(Home& home, Actions& out, Clock::time_point now);
  void send_request(Actions& out, Request& request, Clock::time_point now);
  Connection* find(Endpoint peer);
  // Queues `peer` for a punch in its pool.
  void enqueue(Endpoint peer, Connection& connection);
  // Starts the waiting punches that `kMaxPunching` leaves room for in each pool.
  void start_punches(Actions& out, Clock::time_point now);
  // Marks `connection` connected, sends what waited for it and ends the
  // requests for the targets its introduction describes.
  void connect(Actions& out, Endpoint peer, Connection& connection, Clock::time_point now);
  // Forgets `peer`.
  void forget(Endpoint peer, const Connection& connection);
  // Ends the punch that `connection` runs, making room for another.
  void end_punch(Endpoint peer, const Connection& connection);
  // The accepted peer punching at `from`'s address (at another port), if
  // exactly one is.
  [[nodiscard]] std::optional<Endpoint> punching_at(Endpoint from) const;
  // Handles `data` from `from`, which came through the TURN server when
  // `relayed`.
  void receive_from(Actions& out, std::span<const std::byte> data, Endpoint from, bool relayed,
                    Clock::time_point now);
  // Orders `home`'s relays for the public address `ip`, moving home if that
  // is another relay; `again` registers at the current one anyway.
  void place(Home& home, Address ip, bool again, Actions& out, Clock::time_point now);
  // Puts `peer` in `timers_` at what is due for it next, if anything.
  void schedule(Endpoint peer, Connection& connection);
  // Does what is due for `peer` at `now`; false when it is forgotten.
  bool run_timer(Endpoint peer, Connection& connection, Actions& out, Clock::time_point now);
  // A datagram of `peer` that is not the library's own: the application's
  // if `peer` is connected, else dropped.
  void receive_foreign(Actions& out, Endpoint peer, Connection& connection,
                       std::span<const std::byte> data, Clock::time_point now);
  // Whether `intro` was offered lately, and notes that it is offered now.
  bool offered_lately(const Introduction& intro, Clock::time_point now);
  // Where datagrams to `peer` go: its local endpoint once it has one.
  static Endpoint path(Endpoint peer, const Connection& connection);
  // Sends the next hello of `connection`'s punch, in turn to its endpoint and
  // to the local networks' broadcast addresses.
  void send_hello(Actions& out, Endpoint peer, Connection& connection);
  // The accepted peer that a hello or answer from `from`, not an endpoint of
  // an accepted peer, comes from on a local network; nothing unless exactly one.
  [[nodiscard]] std::optional<Endpoint> local_peer(Endpoint from) const;
  // Whether `connection` is to be looked for on the local networks: its
  // address is this peer's public one (or that is not known), not loopback,
  // on none of the networks, and it has no local endpoint yet.
  [[nodiscard]] bool behind_this_nat(const Connection& connection) const;
  // Starts or ends looking for `peer` on the local networks.
  void search_locally(Endpoint peer, Connection& connection, bool on);

  // The TURN side, in peer_turn.cpp.
  // Whether the TURN allocation is there.
  [[nodiscard]] bool allocated() const;
  // The TURN server's family, which the allocation's relayed address is of
  // (the client takes no other), fixed for the session: only relays and peers
  // of that family wait for the allocation and are reached through it.
  [[nodiscard]] Address::Family turn_family() const;
  // Whether datagrams to `to` go through the allocation, when the peer
  // registers, asks and punches through it.
  [[nodiscard]] bool through_turn(const Address& to) const;
  // Whether `home` waits for the allocation to register.
  [[nodiscard]] bool waits_for_turn(const Home& home) const;
  // Sends `data` to the relay `relay`, through the allocation once the peer
  // registers through it; nothing while it waits for the allocation.
  void send_to_relay(Actions& out, Endpoint relay, std::span<const std::byte> data,
                     Clock::time_point now);
  // Sends `data` to `to`, through the allocation when `relayed`.
  void send_to(Actions& out, Endpoint to, bool relayed, std::vector<std::byte> data,
               Clock::time_point now);
  // Sends `data` to the accepted `peer` on its path.
  void send_on_path(Actions& out, Endpoint peer, const Connection& connection,
                    std::vector<std::byte> data, Clock::time_point now);
  // Whether the connection to `peer` goes through a TURN server: this
  // peer's allocation, or the other's at the server's address.
  [[nodiscard]] bool through_turn_server(Endpoint peer, const Connection& connection) const;
  // Reports the allocation made or failed, once, and does what follows.
  void after_turn(Actions& out, Clock::time_point now);
  // Compares the mapped ports that STUN and the TURN server saw, once both did.
  void check_mapping(Actions& out, Clock::time_point now);
  // From now on the peer registers, asks and punches through the allocation.
  void register_through_turn(Actions& out, Clock::time_point now);
  // Ends the wait to register: registers, through the allocation when
  // `through`. Through it also after the wait.
  void stop_waiting(bool through, Actions& out, Clock::time_point now);
  // Under fallback, after the direct punch of `peer` ended: asks for it
  // again through the allocation and punches through it.
  void punch_through_turn(Endpoint peer, Connection& connection, Actions& out,
                          Clock::time_point now);

  PeerConfig config_;          // its relays sorted, each once
  std::array<Home, 2> homes_;  // IPv4's, IPv6's
  // The generator of the IPv4 probe bytes and of the keep-alives' first
  // moments; and of the IPv6 probe bytes, apart, so that IPv6 relays change
  // nothing this peer sends over IPv4.
  std::uint64_t random_;
  std::uint64_t random_ipv6_;
  std::vector<Request> requests_;                                    // targets not connected yet
  std::unordered_map<Endpoint, Connection, KeyedHash> connections_;  // accepted peers
  // What each accepted peer has due next: punches, keep-alives, timeouts.
  std::set<std::pair<Clock::time_point, Endpoint>> timers_;
  Pool requested_;  // punches of introductions of targets
  Pool offered_;    // punches of the rest
  // Introductions offered lately (see peer.cpp), when each was offered, and
  // in that order.
  std::unordered_map<Introduction, Clock::time_point, KeyedHash> offers_;
  std::deque<std::pair<Clock::time_point, Introduction>> offer_order_;
  std::vector<LocalNetwork> networks_;
  // The accepted peers found on a local network, by their local endpoints.
  std::unordered_map<Endpoint, Endpoint, KeyedHash> locals_;
  // The accepted peers looked for on the local networks, by declared port.
  std::unordered_map<std::uint16_t, std::vector<Endpoint>> searching_;
  // The accepted peers punching, at most 2 * kMaxPunching.
  std::vector<Endpoint> punches_;
  Clock::time_point now_{};  // the latest time told, for `send` and `send_datagram`

  // The TURN client, with a TURN server and a policy other than never.
  std::unique_ptr<TurnLink> turn_;
  // What has been reported of the allocation: made, then perhaps failed.
  enum class TurnReport : std::uint8_t { none, allocated, failed };
  TurnReport turn_reported_ = TurnReport::none;
  // Registration waits for the allocation (and under fallback the mapping
  // check), under fallback at most until `mapping_wait_`.
  bool waiting_for_turn_ = false;
  Clock::time_point mapping_wait_{};
  bool through_turn_ = false;      // relay datagrams and punches go through the allocation
  // This socket as a STUN server of the allocation's family saw it.
  std::optional<Endpoint> stun_mapped_;
  bool mapping_checked_ = false;

  friend struct PeerSeams;  // the tests' way to put a scripted TURN server in
};

// A `Peer` with its own UDP socket. Not copyable: it owns the descriptor.
class KESTRUM_PEER_API Session {
 public:
  // Binds a UDP socket to `port` on every local address (0: the system
  // chooses) and starts a peer with the relay at `relay`, or with the set
  // `relays`, its probe bytes seeded from getrandom. One socket serves both
  // families: IPv6 at [::] with IPV6_V6ONLY off, IPv4 endpoints sent to and
  // received from as IPv4-mapped addresses and given as IPv4 ones; on a host
  // without IPv6 (socket gives EAFNOSUPPORT, or bind EADDRNOTAVAIL) an IPv4
  // socket, from which a send to an IPv6 endpoint fails with the system's
  // error. The relays may be of either family. The error is the failing
  // system call's, or invalid_argument for an empty set, one of more than
  // `kMaxRelays` endpoints or a relay that is not `is_unicast`.
  [[nodiscard]] static std::variant<Session, std::error_code> open(Endpoint relay,
                                                                   std::uint16_t port = 0);
  [[nodiscard]] static std::variant<Session, std::error_code> open(std::span<const Endpoint> relays,
                                                                   std::uint16_t port = 0);
  // The same with a TURN server, its transaction ids seeded from getrandom
  // too; invalid_argument also for a TURN server that is not `is_unicast`.
  [[nodiscard]] static std::variant<Session, std::error_code> open(std::span<const Endpoint> relays,
                                                                   std::uint16_t port,
                                                                   TurnServer turn);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Gives the TURN allocation back, if there is one, and closes the socket.
  ~Session();

  // The socket, for poll or epoll: `process` is due when it is readable.
  [[nodiscard]] int fd() const { return fd_; }
  // The bound local port.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // When `process` is due even if nothing arrives; already past when the last
  // `process` left datagrams waiting.
  [[nodiscard]] Clock::time_point deadline() const {
    return backlog_ ? Clock::time_point{} : peer_.next_tick();  // the clock's epoch
  }

  // Receives the datagrams waiting on the socket, at most
  // `kMaxDatagramsPerProcess` of them (`deadline` is past when more wait),
  // does what is due at `now` and sends what that asks; the events are queued
  // for `next_event`. The error is a failed receive's; the session stays usable.
  [[nodiscard]] std::error_code process(Clock::time_point now = Clock::now());

  // Processes, blocking in between, until an event is queued or `until`
  // has passed; at once when one is queued already. `Clock::time_point::max()`
  // waits for an event however long it takes, as kestrum_session_wait's -1.
  [[nodiscard]] std::error_code wait(Clock::time_point until);

  // The oldest queued event, removed from the queue.
  [[nodiscard]] std::optional<Event> next_event();

  // The datagrams the system has dropped on arrival at the socket, its
  // receive buffer full, as the latest datagram that `process` received
  // tells, so drops show with the first datagram taken in after them: a
  // loss that the sender cannot see, as its sends succeeded. Growing,
  // it asks the application to process sooner, or a larger SO_RCVBUF on
  // `fd()`, or its peers to send less.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

  // As `Peer::discover`, with a transaction id from the system's random
  // source, to a STUN server of either family (an IPv6 one tells the public
  // IPv6 address); the error is that source's, or invalid_argument for a
  // server that is not `is_unicast`.
  [[nodiscard]] std::error_code discover(Endpoint server);

  // As the `Peer` functions of the same names, at the current time. Each
  // returns an error for what it refuses, and does nothing then:
  // invalid_argument for a `target` or an introduction's endpoint that is not
  // `is_unicast`; from `connect`, address_family_not_supported for a target
  // of a family that no relay of the set has, which none could introduce; a
  // `SendError`; or, from `send` to a connected peer, the
  // failed send's system error, the message not sent. That one is
  // `std::errc::resource_unavailable_try_again` (EAGAIN) or
  // `std::errc::no_buffer_space` (ENOBUFS) when the socket's buffer or the
  // device's queue is full: back off until `fd()` is writable (POLLOUT) and
  // send again. A message kept until its peer is connected goes out from the
  // `process` that connects it, and like the library's own datagrams
  // (registrations, probes, requests, hellos, which are resent on their
  // schedules) is lost if that send fails, as UDP may lose any datagram.
  [[nodiscard]] std::error_code connect(Endpoint target);
  [[nodiscard]] std::error_code accept(const Introduction& intro);
  [[nodiscard]] std::error_code send(Endpoint peer, std::span<const std::byte> data);
  // As `Peer::send_datagram`, with the errors of `send` to a connected peer
  // beside its own.
  [[nodiscard]] std::error_code send_datagram(Endpoint peer, std::span<const std::byte> data);
  // SendError::not_accepted for an endpoint that is no accepted peer's.
  [[nodiscard]] std::error_code close(Endpoint peer);
  // As `Peer::set_peer_timeout`.
  void set_peer_timeout(Clock::duration timeout);

 private:
  Session(int fd, int family, PeerConfig config);
  [[nodiscard]] static std::variant<Session, std::error_code> open_with(
      std::span<const Endpoint> relays, std::uint16_t port, std::optional<TurnServer> turn);
  // Sends `actions.sends` and queues `actions.events`; the error is the first
  // failed send's, the others sent nonetheless.
  std::error_code perform(Actions actions);

  int fd_;
  int family_;  // the socket's: AF_INET6 for both families, AF_INET without IPv6
  std::uint16_t port_;
  bool backlog_ = false;  // the last `process` stopped at its bound
  Peer peer_;
  std::deque<Event> events_;
  std::uint64_t dropped_ = 0;
  std::uint32_t drop_count_ = 0;  // the system's count of drops, as last received
};

// ---- Sets of relays from DNS ----------------------------------------------

// The set of relays that the SRV records of `_kestrum._udp.<name>` list,
// looked up once with the system resolver (/etc/resolv.conf), blocking as
// getaddrinfo does. `name` is taken as absolute, without search domains (a
// final '.' is allowed), and only as a host name: labels of letters, digits,
// '-' and '_', at most 239 bytes; anything else is refused before a query.
//
// Each record is one relay of each family its target has: the record's port
// at the target's IPv4 address and at its IPv6 address, from the response's
// additional section (A and AAAA records) or else, for a family the section
// gives no address of for the target, from getaddrinfo (that family only,
// whatever this host's own; a server may add the A record of a target and not
// its AAAA one). So a dual-stack relay host is two members of the set, one per
// family, and a peer registers with each family's home. Every peer computes
// the same set from the same DNS data, whatever order servers return records
// and addresses in: a target with several addresses of a family counts with
// its lowest (give each relay one A and one AAAA record), an AAAA record of
// an IPv4-mapped address counts for neither family, a target of "." (no
// service, RFC 2782) or a port of 0 names no relay, and the endpoints come
// sorted (IPv4 first), each once. Priority and weight are not used: the
// rendezvous hash chooses among all members of the set. A target without an
// address in the additional section that cannot be resolved fails the whole
// lookup, as leaving it out would give this peer a set that others do not
// have; one that came with an address of one family only is resolved for the
// other, and a failure there adds nothing (each family's homes are placed
// over that family's members alone). An answer that names more than
// `kMaxRelays` relays (distinct targets and ports) fails the lookup too,
// before any target is resolved, and so does a set of more than `kMaxRelays`
// endpoints once they are.
//
// The error is one line: "not a DNS name: " and the fault, "no SRV records
// for _kestrum._udp.<name>", "no relays in the SRV records for
// _kestrum._udp.<name>", "more than 64 relays in the SRV records for
// _kestrum._udp.<name>", "cannot look up _kestrum._udp.<name>: " or "cannot
// resolve <target>: " and the resolver's reason, or the query name, ": " and
// what is wrong with the response.
[[nodiscard]] KESTRUM_PEER_API std::variant<std::vector<Endpoint>, std::string> lookup_relays(
    std::string_view name);

}  // namespace kestrum::peer

template <>
struct std::is_error_code_enum<kestrum::peer::SendError> : std::true_type {};
