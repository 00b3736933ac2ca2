// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics_connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kestrum {

MetricsConnections::~MetricsConnections() {
  for (const auto& [fd, client] : clients_) ::close(fd);
}

void MetricsConnections::watch(int fd, std::uint32_t events) const {
  epoll_event event{.events = events, .data = {.fd = fd}};
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

void MetricsConnections::set_deadline(int fd, Client& client, MetricsClock::time_point deadline) {
  client.deadline = deadline;
  timers_.push_back({.deadline = deadline, .fd = fd, .id = client.id});
}

namespace {

// Whose connections count together under the per-address cap: an IPv4
// address, or an IPv6 client's /64, the least a site is given, so that one
// host cannot take a cap of its own with each of its addresses. The /64 is
// folded to the cap's 32 bits.
std::uint32_t cap_key(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::memcpy(&high, address.s6_addr, 4);
    std::memcpy(&low, address.s6_addr + 4, 4);
    return high ^ low;
  }
  return reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
}

}  // namespace

void MetricsConnections::accept_all(MetricsClock::time_point now, std::string_view date) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = now + kAcceptPause;
        watch(listener_, 0);
        return;
      }
      // A connection that was reset while it waited is simply gone.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return;  // EAGAIN: none left
    }
    const std::uint32_t address = cap_key(peer);
    const ConnectionCaps::Admission admission = caps_.take(address);
    if (admission != ConnectionCaps::Admission::taken) {
      // Told why in one send that fits any socket buffer, and closed; what
      // the client already sent is read first, so that the close does not
      // reset the connection before the reply is read.
      std::array<char, 4096> discard;
      (void)::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
      const std::string reply =
          over_cap_reply(admission == ConnectionCaps::Admission::address_full, date);
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = fd}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      caps_.release(address);
      ::close(fd);
      continue;
    }
    Client& client = clients_[fd];
    client = Client();
    client.id = next_id_++;
    client.address = address;
    set_deadline(fd, client, now + kRequestTimeout);
    // Read at once: a connection that its client closed while it waited to
    // be taken leaves room under the caps before the next one is judged, and
    // a request that came with the connection is answered without a turn.
    read_request(fd, client, /*hung_up=*/false, now, date);
  }
}

void MetricsConnections::on_ready(int fd, std::uint32_t events, MetricsClock::time_point now,
                           std::string_view date) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if ((events & EPOLLERR) != 0) {
    close_client(fd);
    return;
  }
  switch (client.phase) {
    case Phase::reading:
      read_request(fd, client, (events & EPOLLHUP) != 0, now, date);
      break;
    case Phase::sending:
      send_reply(fd, client);
      break;
    case Phase::draining:
      drain(fd);
      break;
  }
}

void MetricsConnections::read_request(int fd, Client& client, bool hung_up, MetricsClock::time_point now,
                               std::string_view date) {
  bool ended = hung_up;
  std::array<char, 4096> buffer;
  // Only as much as judging the head needs: the rest waits in the socket
  // and is drained after the reply.
  while (client.received.size() <= kMaxRequestHead) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      client.received.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close_client(fd);
    return;
  }
  std::optional<std::string> reply = reply_to_request(client.received, ended, date, exposition_);
  if (reply) answer(fd, client, std::move(*reply), now);
}

void MetricsConnections::answer(int fd, Client& client, std::string reply, MetricsClock::time_point now) {
  if (reply.empty()) {
    close_client(fd);
    return;
  }
  client.received = std::string();
  client.reply = std::move(reply);
  client.phase = Phase::sending;
  set_deadline(fd, client, now + kReplyTimeout);
  watch(fd, EPOLLOUT);
  send_reply(fd, client);
}

void MetricsConnections::send_reply(int fd, Client& client) {
  while (client.sent < client.reply.size()) {
    const ssize_t n = ::send(fd, client.reply.data() + client.sent,
                             client.reply.size() - client.sent, MSG_NOSIGNAL);
    if (n >= 0) {
      client.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // EPOLLOUT comes back
    close_client(fd);
    return;
  }
  client.reply = std::string();
  client.phase = Phase::draining;
  (void)::shutdown(fd, SHUT_WR);
  watch(fd, EPOLLIN | EPOLLRDHUP);
  drain(fd);
}

void MetricsConnections::drain(int fd) {
  std::array<char, 4096> discard;
  for (;;) {
    const ssize_t n = ::recv(fd, discard.data(), discard.size(), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_client(fd);  // the client closed, or the connection failed
    return;
  }
}

void MetricsConnections::close_client(int fd) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  caps_.release(it->second.address);
  clients_.erase(it);
  ::close(fd);  // which also takes it out of the epoll set
}

void MetricsConnections::expire(MetricsClock::time_point now, std::string_view date) {
  if (accept_paused_until_ && *accept_paused_until_ <= now) {
    accept_paused_until_.reset();
    watch(listener_, EPOLLIN);
  }
  while (!timers_.empty() && timers_.front().deadline <= now) {
    const Timer timer = timers_.front();
    timers_.pop_front();
    const auto it = clients_.find(timer.fd);
    if (it == clients_.end() || it->second.id != timer.id ||
        it->second.deadline != timer.deadline) {
      continue;
    }
    Client& client = it->second;
    if (client.phase == Phase::reading) {
      // Time is up: a head cut short gets its 400, an idle connection none.
      answer(timer.fd, client,
             *reply_to_request(client.received, /*ended=*/true, date, exposition_), now);
    } else {
      close_client(timer.fd);
    }
  }
}

int MetricsConnections::wait_ms(MetricsClock::time_point now) {
  std::optional<MetricsClock::time_point> until = accept_paused_until_;
  while (!timers_.empty()) {
    const Timer& timer = timers_.front();
    const auto it = clients_.find(timer.fd);
    if (it != clients_.end() && it->second.id == timer.id &&
        it->second.deadline == timer.deadline) {
      until = until ? std::min(*until, timer.deadline) : timer.deadline;
      break;
    }
    timers_.pop_front();
  }
  if (!until) return -1;
  if (*until <= now) return 0;
  // Rounded up, so that the loop never wakes just before a deadline.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
}
}  // namespace kestrum
