// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The C interface over `Session`. Every entry catches whatever the C++ side
// throws (allocation failures only), so that no exception crosses into C.
#include <kestrum/peer.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <kestrum/peer.hpp>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "peer/library.h"

using kestrum::peer::Clock;
using kestrum::peer::Endpoint;
using kestrum::peer::Event;
using kestrum::peer::Session;

static_assert(KESTRUM_MAX_RELAYS == kestrum::peer::kMaxRelays);
static_assert(KESTRUM_MAX_MESSAGE == kestrum::peer::kMaxMessage);

struct kestrum_session {
  Session session;
  // The last message or datagram event's data, until the next call.
  std::vector<std::byte> message;
  std::string reason;  // the last TurnFailed's error, likewise
};

namespace {

// The address of C's octets and family; 0.0.0.0, which no endpoint is at,
// for a family that is neither.
kestrum::peer::Address address_from_c(const uint8_t (&ip)[16], uint8_t family) {
  std::array<std::uint8_t, 16> octets;
  std::memcpy(octets.data(), ip, 16);
  if (family == KESTRUM_IPV6) return kestrum::peer::Address::ipv6(octets);
  if (family != KESTRUM_IPV4) return {};
  return {octets[0], octets[1], octets[2], octets[3]};
}

void address_to_c(const kestrum::peer::Address& address, uint8_t (&ip)[16], uint8_t& family) {
  std::memset(ip, 0, 16);
  std::ranges::copy(address.octets(), ip);
  family = address.is_ipv6() ? KESTRUM_IPV6 : KESTRUM_IPV4;
}

Endpoint from_c(kestrum_endpoint endpoint) {
  const kestrum::peer::Address ip = address_from_c(endpoint.ip, endpoint.family);
  const bool known = endpoint.family == KESTRUM_IPV4 || endpoint.family == KESTRUM_IPV6;
  return {.ip = ip, .port = known ? endpoint.port : std::uint16_t{0}};
}

kestrum_endpoint to_c(Endpoint endpoint) {
  kestrum_endpoint out{};
  address_to_c(endpoint.ip, out.ip, out.family);
  out.port = endpoint.port;
  return out;
}

int send_error(kestrum::peer::SendError error) {
  switch (error) {
    case kestrum::peer::SendError::not_accepted:
      return KESTRUM_ERROR_NOT_ACCEPTED;
    case kestrum::peer::SendError::too_long:
      return KESTRUM_ERROR_TOO_LONG;
    case kestrum::peer::SendError::queue_full:
      return KESTRUM_ERROR_QUEUE_FULL;
    case kestrum::peer::SendError::not_connected:
      return KESTRUM_ERROR_NOT_CONNECTED;
    case kestrum::peer::SendError::own_header:
      return KESTRUM_ERROR_OWN_HEADER;
  }
  return KESTRUM_ERROR_SYSTEM;
}

// The status of a `Session` result: its own errors by name, a system error
// as KESTRUM_ERROR_SYSTEM with errno set.
int status(const std::error_code& error) {
  if (!error) return KESTRUM_OK;
  if (error.category() == kestrum::peer::error_category()) {
    return send_error(static_cast<kestrum::peer::SendError>(error.value()));
  }
  // A target of a family that no relay has, as `Session::connect` refuses
  // it; not a failed call's EAFNOSUPPORT, which is the system's.
  if (error.category() == std::generic_category() && error.value() == EAFNOSUPPORT) {
    return KESTRUM_ERROR_ENDPOINT;
  }
  errno = error.value();
  return KESTRUM_ERROR_SYSTEM;
}

// The same for a send, which gives a full socket buffer or device queue as
// KESTRUM_ERROR_WOULD_BLOCK, errno set too.
int send_status(const std::error_code& error) {
  const int result = status(error);
  if (result == KESTRUM_ERROR_SYSTEM &&
      (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
    return KESTRUM_ERROR_WOULD_BLOCK;
  }
  return result;
}

// Runs `body`, turning an exception into a status.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return KESTRUM_ERROR_NO_MEMORY;
  } catch (...) {
    return KESTRUM_ERROR_SYSTEM;
  }
}

}  // namespace

extern "C" {

const char* kestrum_version(void) { return KESTRUM_VERSION_STRING; }

const char* kestrum_describe(int status) {
  using kestrum::peer::send_error_text;
  using kestrum::peer::SendError;
  switch (status) {
    case KESTRUM_OK:
      return "success";
    case KESTRUM_ERROR_NULL:
      return "null handle or pointer";
    case KESTRUM_ERROR_ENDPOINT:
      return "not a unicast IPv4 or IPv6 endpoint, or of a family without a relay";
    case KESTRUM_ERROR_TOO_LONG:
      return send_error_text(SendError::too_long);
    case KESTRUM_ERROR_NOT_ACCEPTED:
      return send_error_text(SendError::not_accepted);
    case KESTRUM_ERROR_QUEUE_FULL:
      return send_error_text(SendError::queue_full);
    case KESTRUM_ERROR_SYSTEM:
      return "system call failed (see errno)";
    case KESTRUM_ERROR_NO_MEMORY:
      return "out of memory";
    case KESTRUM_ERROR_BUFFER:
      return "buffer too small";
    case KESTRUM_ERROR_NOT_FOUND:
      return "no relays found under that name";
    case KESTRUM_ERROR_WOULD_BLOCK:
      return "send buffer full: try again once writable";
    case KESTRUM_ERROR_NOT_CONNECTED:
      return send_error_text(SendError::not_connected);
    case KESTRUM_ERROR_OWN_HEADER:
      return send_error_text(SendError::own_header);
    default:
      return "unknown status";
  }
}

int kestrum_endpoint_parse(const char* text, kestrum_endpoint* out) {
  if (text == nullptr || out == nullptr) return KESTRUM_ERROR_NULL;
  const std::optional<Endpoint> endpoint = kestrum::peer::parse_endpoint(text);
  if (!endpoint) return KESTRUM_ERROR_ENDPOINT;
  *out = to_c(*endpoint);
  return KESTRUM_OK;
}

int kestrum_endpoint_is_unicast(kestrum_endpoint endpoint) {
  return kestrum::peer::is_unicast(from_c(endpoint)) ? 1 : 0;
}

int kestrum_endpoint_format(kestrum_endpoint endpoint, char* buffer, size_t size) {
  if (buffer == nullptr) return KESTRUM_ERROR_NULL;
  if (endpoint.family != KESTRUM_IPV4 && endpoint.family != KESTRUM_IPV6) {
    return KESTRUM_ERROR_ENDPOINT;
  }
  return guarded([&]() -> int {
    const std::string text = kestrum::peer::to_string(from_c(endpoint));
    if (text.size() >= size) return KESTRUM_ERROR_BUFFER;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return KESTRUM_OK;
  });
}

namespace {

int open_session(std::span<const Endpoint> relays, uint16_t port,
                 const std::optional<kestrum::peer::TurnServer>& turn, kestrum_session** out) {
  return guarded([&]() -> int {
    auto opened = turn ? Session::open(relays, port, *turn) : Session::open(relays, port);
    if (const auto* error = std::get_if<std::error_code>(&opened)) return status(*error);
    *out = new kestrum_session{
        .session = std::get<Session>(std::move(opened)), .message = {}, .reason = {}};
    return KESTRUM_OK;
  });
}

// The relays at `relays`, checked, into `set`; or the status that refuses them.
int relay_set(const kestrum_endpoint* relays, size_t count, std::vector<Endpoint>& set) {
  if (count == 0) return KESTRUM_ERROR_ENDPOINT;
  if (count > KESTRUM_MAX_RELAYS) {
    errno = EINVAL;
    return KESTRUM_ERROR_SYSTEM;
  }
  set.reserve(count);
  for (const kestrum_endpoint& relay : std::span(relays, count)) {
    if (!kestrum_endpoint_is_unicast(relay)) return KESTRUM_ERROR_ENDPOINT;
    set.push_back(from_c(relay));
  }
  return KESTRUM_OK;
}

}  // namespace

int kestrum_session_open(kestrum_endpoint relay, uint16_t port, kestrum_session** out) {
  if (out == nullptr) return KESTRUM_ERROR_NULL;
  *out = nullptr;
  const Endpoint relay_endpoint = from_c(relay);
  if (!kestrum::peer::is_unicast(relay_endpoint)) return KESTRUM_ERROR_ENDPOINT;
  return open_session(std::span(&relay_endpoint, 1), port, std::nullopt, out);
}

int kestrum_session_open_set(const kestrum_endpoint* relays, size_t count, uint16_t port,
                             kestrum_session** out) {
  if (relays == nullptr || out == nullptr) return KESTRUM_ERROR_NULL;
  *out = nullptr;
  return guarded([&]() -> int {
    std::vector<Endpoint> set;
    if (const int refused = relay_set(relays, count, set); refused != KESTRUM_OK) return refused;
    return open_session(set, port, std::nullopt, out);
  });
}

int kestrum_session_open_turn(const kestrum_endpoint* relays, size_t count, uint16_t port,
                              const kestrum_turn* turn, kestrum_session** out) {
  if (relays == nullptr || turn == nullptr || out == nullptr) return KESTRUM_ERROR_NULL;
  *out = nullptr;
  if (turn->username == nullptr || turn->password == nullptr) return KESTRUM_ERROR_NULL;
  using kestrum::peer::RelayedPolicy;
  std::optional<RelayedPolicy> policy;
  switch (turn->policy) {
    case KESTRUM_RELAYED_NEVER:
      policy = RelayedPolicy::never;
      break;
    case KESTRUM_RELAYED_FALLBACK:
      policy = RelayedPolicy::fallback;
      break;
    case KESTRUM_RELAYED_ALWAYS:
      policy = RelayedPolicy::always;
      break;
  }
  return guarded([&]() -> int {
    std::vector<Endpoint> set;
    if (const int refused = relay_set(relays, count, set); refused != KESTRUM_OK) return refused;
    if (!kestrum_endpoint_is_unicast(turn->server)) return KESTRUM_ERROR_ENDPOINT;
    if (!policy) {
      errno = EINVAL;
      return KESTRUM_ERROR_SYSTEM;
    }
    return open_session(set, port,
                        kestrum::peer::TurnServer{.endpoint = from_c(turn->server),
                                                  .username = turn->username,
                                                  .password = turn->password,
                                                  .policy = *policy},
                        out);
  });
}

void kestrum_session_free(kestrum_session* session) { delete session; }

int kestrum_session_fd(const kestrum_session* session) {
  return session == nullptr ? KESTRUM_ERROR_NULL : session->session.fd();
}

uint16_t kestrum_session_port(const kestrum_session* session) {
  return session == nullptr ? 0 : session->session.port();
}

uint64_t kestrum_session_dropped(const kestrum_session* session) {
  return session == nullptr ? 0 : session->session.dropped();
}

int kestrum_session_timeout(const kestrum_session* session) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(session->session.deadline() - Clock::now());
  return static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
}

int kestrum_session_process(kestrum_session* session) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  return guarded([&]() -> int { return status(session->session.process()); });
}

int kestrum_session_wait(kestrum_session* session, int timeout_ms) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  return guarded([&]() -> int {
    // Negative: no limit, as poll's timeout.
    const Clock::time_point until = timeout_ms < 0
                                        ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeout_ms);
    return status(session->session.wait(until));
  });
}

int kestrum_session_next_event(kestrum_session* session, kestrum_event* event) {
  if (session == nullptr || event == nullptr) return KESTRUM_ERROR_NULL;
  std::optional<Event> next = session->session.next_event();
  if (!next) return 0;
  using namespace kestrum::peer;
  *event = kestrum_event{};
  event->reason = "";
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RelayAnswered>) {
          event->kind = KESTRUM_EVENT_RELAY_ANSWERED;
          event->peer = to_c(e.relay);
        } else if constexpr (std::is_same_v<E, RelayUnreachable>) {
          event->kind = KESTRUM_EVENT_RELAY_UNREACHABLE;
          event->peer = to_c(e.relay);
        } else if constexpr (std::is_same_v<E, Offered>) {
          event->kind = KESTRUM_EVENT_OFFERED;
          event->peer = to_c(e.peer);
          event->introduction.port = e.introduction.port;
          event->introduction.nat_port = e.introduction.nat_port;
          address_to_c(e.introduction.ip, event->introduction.ip, event->introduction.family);
        } else if constexpr (std::is_same_v<E, Connected>) {
          event->kind = KESTRUM_EVENT_CONNECTED;
          event->peer = to_c(e.peer);
          event->relayed = e.relayed ? 1 : 0;
        } else if constexpr (std::is_same_v<E, MovedToDirect>) {
          event->kind = KESTRUM_EVENT_MOVED_TO_DIRECT;
          event->peer = to_c(e.peer);
        } else if constexpr (std::is_same_v<E, TurnAllocated>) {
          event->kind = KESTRUM_EVENT_TURN_ALLOCATED;
          event->peer = to_c(e.relayed);
        } else if constexpr (std::is_same_v<E, TurnFailed>) {
          event->kind = KESTRUM_EVENT_TURN_FAILED;
          event->peer = to_c(e.server);
          session->reason = std::move(e.error);
          event->reason = session->reason.c_str();
        } else if constexpr (std::is_same_v<E, MappingPerDestination>) {
          event->kind = KESTRUM_EVENT_MAPPING_PER_DESTINATION;
          event->stun_port = e.stun_port;
          event->turn_port = e.turn_port;
        } else if constexpr (std::is_same_v<E, NoDirectPath>) {
          event->kind = KESTRUM_EVENT_NO_DIRECT_PATH;
          event->peer = to_c(e.peer);
        } else if constexpr (std::is_same_v<E, PublicAddress>) {
          event->kind = KESTRUM_EVENT_PUBLIC_ADDRESS;
          event->peer = to_c(e.address);
        } else if constexpr (std::is_same_v<E, StunUnanswered>) {
          event->kind = KESTRUM_EVENT_STUN_UNANSWERED;
          event->peer = to_c(e.server);
        } else if constexpr (std::is_same_v<E, Disconnected>) {
          event->kind = KESTRUM_EVENT_DISCONNECTED;
          event->peer = to_c(e.peer);
        } else {
          static_assert(std::is_same_v<E, MessageReceived> || std::is_same_v<E, DatagramReceived>);
          event->kind = std::is_same_v<E, MessageReceived> ? KESTRUM_EVENT_MESSAGE
                                                           : KESTRUM_EVENT_DATAGRAM;
          event->peer = to_c(e.peer);
          session->message = std::move(e.data);  // moving never allocates
          event->data = reinterpret_cast<const uint8_t*>(session->message.data());
          event->size = session->message.size();
        }
      },
      *next);
  return 1;
}

// The endpoint checks come first, so that they give KESTRUM_ERROR_ENDPOINT
// and not the C++ invalid_argument as a system error.
int kestrum_session_discover(kestrum_session* session, kestrum_endpoint server) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  if (!kestrum_endpoint_is_unicast(server)) return KESTRUM_ERROR_ENDPOINT;
  return guarded([&]() -> int { return status(session->session.discover(from_c(server))); });
}

int kestrum_session_connect(kestrum_session* session, kestrum_endpoint target) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  if (!kestrum_endpoint_is_unicast(target)) return KESTRUM_ERROR_ENDPOINT;
  return guarded([&]() -> int { return status(session->session.connect(from_c(target))); });
}

int kestrum_session_accept(kestrum_session* session, const kestrum_introduction* introduction) {
  if (session == nullptr || introduction == nullptr) return KESTRUM_ERROR_NULL;
  const kestrum::peer::Introduction intro{
      .port = introduction->port,
      .nat_port = introduction->nat_port,
      .ip = address_from_c(introduction->ip, introduction->family)};
  if (!kestrum::peer::is_unicast(direct_endpoint(intro))) return KESTRUM_ERROR_ENDPOINT;
  return guarded([&]() -> int { return status(session->session.accept(intro)); });
}

int kestrum_session_send(kestrum_session* session, kestrum_endpoint peer, const void* data,
                         size_t size) {
  if (session == nullptr || (data == nullptr && size > 0)) return KESTRUM_ERROR_NULL;
  return guarded([&]() -> int {
    const auto bytes = std::span(static_cast<const std::byte*>(data), size);
    return send_status(session->session.send(from_c(peer), bytes));
  });
}

int kestrum_session_send_datagram(kestrum_session* session, kestrum_endpoint peer,
                                  const void* data, size_t size) {
  if (session == nullptr || (data == nullptr && size > 0)) return KESTRUM_ERROR_NULL;
  return guarded([&]() -> int {
    const auto bytes = std::span(static_cast<const std::byte*>(data), size);
    return send_status(session->session.send_datagram(from_c(peer), bytes));
  });
}

int kestrum_session_close_peer(kestrum_session* session, kestrum_endpoint peer) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  return guarded([&]() -> int { return status(session->session.close(from_c(peer))); });
}

int kestrum_session_set_peer_timeout(kestrum_session* session, int timeout_ms) {
  if (session == nullptr) return KESTRUM_ERROR_NULL;
  if (timeout_ms < 1) {
    errno = EINVAL;
    return KESTRUM_ERROR_SYSTEM;
  }
  session->session.set_peer_timeout(std::chrono::milliseconds(timeout_ms));
  return KESTRUM_OK;
}

// ---- Sets of relays from DNS ----------------------------------------------

int kestrum_lookup_relays(const char* name, kestrum_endpoint* relays, size_t capacity,
                          size_t* count, char* reason, size_t reason_size) {
  if (name == nullptr || count == nullptr || (relays == nullptr && capacity > 0) ||
      (reason == nullptr && reason_size > 0)) {
    return KESTRUM_ERROR_NULL;
  }
  *count = 0;
  if (reason_size > 0) reason[0] = '\0';
  return guarded([&]() -> int {
    const auto found = kestrum::peer::lookup_relays(name);
    const auto* set = std::get_if<std::vector<Endpoint>>(&found);
    if (set == nullptr) {
      if (reason_size > 0) {
        const std::string& text = std::get<std::string>(found);
        const std::size_t kept = std::min(text.size(), reason_size - 1);
        std::memcpy(reason, text.data(), kept);
        reason[kept] = '\0';
      }
      return KESTRUM_ERROR_NOT_FOUND;
    }
    *count = set->size();
    if (set->size() > capacity) return KESTRUM_ERROR_BUFFER;
    std::ranges::transform(*set, relays, to_c);
    return KESTRUM_OK;
  });
}

}  // extern "C"
