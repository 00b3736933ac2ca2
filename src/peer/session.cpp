// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <kestrum/peer.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/ipv6.h"
#include "base/wire.h"
#include "peer/socket_address.h"

namespace kestrum::peer {
namespace {

// Above the longest datagram a peer takes (a message: 9 + kMaxMessage bytes),
// so that one cut to its size is longer than any and dropped, never handed on.
constexpr std::size_t kReceiveBuffer = 2048;
static_assert(kReceiveBuffer > 9 + kMaxMessage);

std::error_code refused() { return std::make_error_code(std::errc::invalid_argument); }

std::error_code last_error() { return {errno, std::system_category()}; }

// A socket address of either family, and its size.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  template <typename Address>
  explicit SocketAddress(const Address& address) : size(sizeof address) {
    std::memcpy(&storage, &address, sizeof address);
  }
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `endpoint` as a socket of `family` takes it: on an AF_INET6 socket every
// endpoint as sockaddr_in6, an IPv4 one as its mapped address; on an AF_INET
// one an IPv4 endpoint as sockaddr_in, an IPv6 one still as sockaddr_in6,
// which the system refuses (EAFNOSUPPORT) as it cannot send it.
SocketAddress to_sockaddr(Endpoint endpoint, int family) {
  if (family == AF_INET && endpoint.ip.is_ipv4()) {
    return SocketAddress(kestrum::to_sockaddr(Ipv4{endpoint.ip.ipv4()}, endpoint.port));
  }
  return SocketAddress(to_sockaddr6(endpoint.ip.ipv6(), endpoint.port));
}

struct BoundSocket {
  int fd;
  int family;
  std::uint16_t port;
};

// A UDP socket of `family` bound to `port` on every local address: AF_INET6
// takes IPv4 too, as mapped addresses (IPV6_V6ONLY off). Each datagram
// received tells how many the socket has dropped so far, and hellos may go
// to a local network's broadcast address: both options are the socket's own,
// so they hold for IPv4 on an AF_INET6 socket as well.
std::variant<BoundSocket, std::error_code> bind_socket(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  const auto fail = [fd] {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  };
  const int on = 1;
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    return fail();
  }
  // Every local address: :: or 0.0.0.0.
  const Endpoint any{.ip = family == AF_INET6 ? Address::ipv6({}) : Address{}, .port = port};
  SocketAddress address = to_sockaddr(any, family);
  if (::bind(fd, address.get(), address.size) != 0) return fail();
  address.size = sizeof address.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.size) != 0) {
    return fail();
  }
  const auto bound = endpoint_of(address.get(), address.size);
  return BoundSocket{.fd = fd, .family = family, .port = bound ? bound->port : port};
}

// The IPv4 networks of the interfaces that are up and broadcast, loopback
// not among them; none if the system cannot tell.
std::vector<LocalNetwork> local_networks() {
  std::vector<LocalNetwork> networks;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return networks;
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET ||
        (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0 ||
        (i->ifa_flags & IFF_BROADCAST) == 0) {
      continue;
    }
    LocalNetwork network{};
    std::memcpy(network.address.data(),
                &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, 4);
    const std::uint32_t mask =
        ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    network.prefix_length = static_cast<std::uint8_t>(std::popcount(mask));
    networks.push_back(network);
  }
  ::freeifaddrs(interfaces);
  return networks;
}

}  // namespace

std::variant<Session, std::error_code> Session::open(Endpoint relay, std::uint16_t port) {
  return open(std::span(&relay, 1), port);
}

std::variant<Session, std::error_code> Session::open(std::span<const Endpoint> relays,
                                                     std::uint16_t port) {
  return open_with(relays, port, std::nullopt);
}

std::variant<Session, std::error_code> Session::open(std::span<const Endpoint> relays,
                                                     std::uint16_t port, TurnServer turn) {
  if (!is_unicast(turn.endpoint)) return refused();
  return open_with(relays, port, std::move(turn));
}

std::variant<Session, std::error_code> Session::open_with(std::span<const Endpoint> relays,
                                                          std::uint16_t port,
                                                          std::optional<TurnServer> turn) {
  if (relays.empty() || relays.size() > kMaxRelays || !std::ranges::all_of(relays, is_unicast)) {
    return refused();
  }
  std::array<std::uint64_t, 2> seeds{};  // the probe bytes', the TURN transaction ids'
  if (::getrandom(seeds.data(), sizeof seeds, 0) != static_cast<ssize_t>(sizeof seeds)) {
    return last_error();
  }
  // One socket for both families; IPv4 alone on a host without IPv6.
  auto bound = bind_socket(AF_INET6, port);
  if (const auto* error = std::get_if<std::error_code>(&bound);
      error != nullptr && (*error == std::errc::address_family_not_supported ||
                           *error == std::errc::address_not_available)) {
    bound = bind_socket(AF_INET, port);
  }
  if (auto* error = std::get_if<std::error_code>(&bound)) return *error;
  const BoundSocket opened = std::get<BoundSocket>(bound);
  return Session(opened.fd, opened.family,
                 PeerConfig{.relays = {relays.begin(), relays.end()},
                            .port = opened.port,
                            .probe_seed = seeds[0],
                            .peer_timeout = kPeerTimeout,
                            .turn = std::move(turn),
                            .turn_seed = seeds[1]});
}

Session::Session(int fd, int family, PeerConfig config)
    : fd_(fd), family_(family), port_(config.port), peer_(std::move(config)) {
  peer_.set_local_networks(local_networks());
  (void)perform(peer_.start(Clock::now()));
}

Session::Session(Session&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      family_(other.family_),
      port_(other.port_),
      backlog_(other.backlog_),
      peer_(std::move(other.peer_)),
      events_(std::move(other.events_)),
      dropped_(other.dropped_),
      drop_count_(other.drop_count_) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      (void)perform(peer_.stop(Clock::now()));
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    family_ = other.family_;
    port_ = other.port_;
    backlog_ = other.backlog_;
    peer_ = std::move(other.peer_);
    events_ = std::move(other.events_);
    dropped_ = other.dropped_;
    drop_count_ = other.drop_count_;
  }
  return *this;
}

Session::~Session() {
  if (fd_ < 0) return;
  (void)perform(peer_.stop(Clock::now()));
  ::close(fd_);
}

std::error_code Session::perform(Actions actions) {
  std::error_code first;
  for (const Outgoing& send : actions.sends) {
    const SocketAddress to = to_sockaddr(send.to, family_);
    ssize_t sent;
    do {
      sent = ::sendto(fd_, send.data.data(), send.data.size(), MSG_NOSIGNAL, to.get(), to.size);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && !first) first = last_error();
  }
  for (Event& event : actions.events) events_.push_back(std::move(event));
  return first;
}

std::error_code Session::process(Clock::time_point now) {
  std::array<std::byte, kReceiveBuffer> buffer;
  backlog_ = false;
  for (std::size_t received = 0;; ++received) {
    if (received == kMaxDatagramsPerProcess) {
      backlog_ = true;  // the rest wait for the next call, which is due at once
      break;
    }
    sockaddr_storage from{};
    iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
    msghdr message{.msg_name = &from,
                   .msg_namelen = sizeof from,
                   .msg_iov = &data,
                   .msg_iovlen = 1,
                   .msg_control = control.data(),
                   .msg_controllen = control.size(),
                   .msg_flags = 0};
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return last_error();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t count;
        std::memcpy(&count, CMSG_DATA(c), sizeof count);
        dropped_ += static_cast<std::uint32_t>(count - drop_count_);  // the count wraps at 2^32
        drop_count_ = count;
      }
    }
    const std::optional<Endpoint> source =
        endpoint_of(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen);
    if (!source) continue;
    (void)perform(
        peer_.receive(std::span(buffer).first(static_cast<std::size_t>(n)), *source, now));
  }
  (void)perform(peer_.tick(now));
  return {};
}

std::error_code Session::wait(Clock::time_point until) {
  while (events_.empty()) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return process(now);
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(until, deadline()) - now);
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX))) <
            0 &&
        errno != EINTR) {
      return last_error();
    }
    if (const std::error_code error = process(Clock::now())) return error;
  }
  return {};
}

std::optional<Event> Session::next_event() {
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::error_code Session::discover(Endpoint server) {
  if (!is_unicast(server)) return refused();
  StunTransaction transaction;
  if (::getrandom(transaction.data(), transaction.size(), 0) !=
      static_cast<ssize_t>(transaction.size())) {
    return last_error();
  }
  (void)perform(peer_.discover(server, transaction, Clock::now()));
  return {};
}

// The datagrams that these calls ask for besides a message, requests and
// hellos, are resent on their schedules: a failed one is only lost.
std::error_code Session::connect(Endpoint target) {
  if (!is_unicast(target)) return refused();
  // Only a relay of its family can introduce it.
  if (!peer_.has_relays(target.ip.family())) {
    return std::make_error_code(std::errc::address_family_not_supported);
  }
  (void)perform(peer_.connect(target, Clock::now()));
  return {};
}

std::error_code Session::accept(const Introduction& intro) {
  if (!is_unicast(direct_endpoint(intro))) return refused();
  peer_.set_local_networks(local_networks());  // as they are now
  (void)perform(peer_.accept(intro, Clock::now()));
  return {};
}

std::error_code Session::close(Endpoint peer) {
  if (!peer_.accepted(peer)) return SendError::not_accepted;
  (void)perform(peer_.close(peer, Clock::now()));
  return {};
}

void Session::set_peer_timeout(Clock::duration timeout) { peer_.set_peer_timeout(timeout); }

std::error_code Session::send(Endpoint peer, std::span<const std::byte> data) {
  auto sent = peer_.send(peer, data);
  if (auto* error = std::get_if<SendError>(&sent)) return *error;
  // Only the message itself: to a connected peer, one datagram; else none.
  return perform(std::get<Actions>(std::move(sent)));
}

std::error_code Session::send_datagram(Endpoint peer, std::span<const std::byte> data) {
  auto sent = peer_.send_datagram(peer, data);
  if (auto* error = std::get_if<SendError>(&sent)) return *error;
  return perform(std::get<Actions>(std::move(sent)));
}

}  // namespace kestrum::peer
