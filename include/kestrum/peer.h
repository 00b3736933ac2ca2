// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
/* kestrum-peer, the client library of the kestrum relay: hole punching
 * through NAT to any number of peers from one UDP socket. This is its C
 * interface (C11), for C programs and other languages' foreign-function
 * interfaces; <kestrum/peer.hpp> is the C++ one and describes the rules.
 *
 * A session owns one UDP socket, for IPv4 and IPv6 alike, and its
 * registration with a relay (one of each family when its relays are of
 * both; see <kestrum/peer.hpp> on the socket). Drive it
 * from a poll or epoll loop: wait until kestrum_session_fd() is readable or
 * kestrum_session_timeout() milliseconds have passed, call
 * kestrum_session_process(), then take the events with
 * kestrum_session_next_event(). Or call kestrum_session_wait(), which does
 * all three.
 *
 * An introduction is an offer: nothing is sent to the peer it names until
 * kestrum_session_accept(), and an accepted peer stays until
 * kestrum_session_close_peer(); no introduction replaces it.
 *
 * Every function returns KESTRUM_OK (0) or a negative kestrum_status;
 * kestrum_describe() names it. No function keeps a pointer it is given. A
 * session is used by one thread at a time; separate sessions are independent.
 *
 * The functions are those of the C++ Session, with the same inputs (endpoints
 * as kestrum_endpoint, kestrum_endpoint_parse() reading the text form), the
 * same field order, and the same results as statuses: a C++
 * std::errc::invalid_argument for an endpoint is KESTRUM_ERROR_ENDPOINT, a
 * SendError the status of its name, EAGAIN or ENOBUFS from a send
 * KESTRUM_ERROR_WOULD_BLOCK, any other system error KESTRUM_ERROR_SYSTEM with
 * errno set. What differs, as C has no such types: times are milliseconds
 * from now, not a steady_clock time point; a message or datagram event's data
 * is the session's until the next call, not a vector of its own. */
#ifndef KESTRUM_PEER_H
#define KESTRUM_PEER_H

#include <kestrum/version.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUM_API __attribute__((visibility("default")))

/* The longest message, in bytes: with the 9-byte header of its datagram,
 * 1232 bytes of UDP payload, what a 1280-byte path (IPv6's minimum MTU)
 * carries unfragmented under IPv6 and UDP headers (see kMaxMessage in
 * <kestrum/peer.hpp>); room for the 1200-byte datagrams QUIC needs. */
#define KESTRUM_MAX_MESSAGE 1223
/* The most relays in a set: kestrum_session_open_set() takes no more, and
 * kestrum_lookup_relays() refuses a DNS answer that lists more. */
#define KESTRUM_MAX_RELAYS 64

typedef enum kestrum_status {
  KESTRUM_OK = 0,
  KESTRUM_ERROR_NULL = -1,         /* a handle or pointer argument is null */
  KESTRUM_ERROR_ENDPOINT = -2,     /* not an endpoint "a.b.c.d:port" or "[ipv6]:port",
                                    * port 1-65535; one of another family than
                                    * KESTRUM_IPV4 or KESTRUM_IPV6, or that cannot be a
                                    * peer, a relay or a STUN server (see
                                    * kestrum_endpoint_is_unicast); or a target of
                                    * a family the session has no relay of */
  KESTRUM_ERROR_TOO_LONG = -3,     /* a message above KESTRUM_MAX_MESSAGE bytes */
  KESTRUM_ERROR_NOT_ACCEPTED = -4, /* no accepted peer at that endpoint */
  KESTRUM_ERROR_QUEUE_FULL = -5,   /* 64 messages already wait for that peer's connection */
  KESTRUM_ERROR_SYSTEM = -6,       /* a system call failed; errno says why */
  KESTRUM_ERROR_NO_MEMORY = -7,
  KESTRUM_ERROR_BUFFER = -8,    /* a buffer too small for the text or the relays */
  KESTRUM_ERROR_NOT_FOUND = -9, /* no relays found under that name */
  /* The socket's send buffer or the device's queue is full (errno EAGAIN or
   * ENOBUFS): nothing was sent. Wait until kestrum_session_fd() is writable
   * (POLLOUT) and send again. */
  KESTRUM_ERROR_WOULD_BLOCK = -10,
  /* kestrum_session_send_datagram() to an accepted peer not connected yet */
  KESTRUM_ERROR_NOT_CONNECTED = -11,
  /* kestrum_session_send_datagram() of bytes that begin with "KESTRUMP", as
   * the session's own datagrams between peers do */
  KESTRUM_ERROR_OWN_HEADER = -12
} kestrum_status;

/* The version of the library running, "MAJOR.MINOR.PATCH", never null: the
 * KESTRUM_VERSION_STRING it was built as. The C interface keeps its handles
 * opaque, so a C program runs with any library of the same SONAME. */
KESTRUM_API const char* kestrum_version(void);

/* A fixed English text for `status`, never null; "unknown status" for a
 * value that is none of the above. */
KESTRUM_API const char* kestrum_describe(int status);

/* The families of an address. IPv4 is 0, so that an endpoint initialized with
 * its IPv4 octets and port alone, or zeroed, is an IPv4 one. */
#define KESTRUM_IPV4 0
#define KESTRUM_IPV6 6

/* An address and a port. IPv4: its octets in address order (a.b.c.d is a, b,
 * c, d) in ip[0] to ip[3], the rest 0; IPv6: its 16 octets, an IPv4-mapped
 * one (::ffff:a.b.c.d) taken for the IPv4 address. An endpoint of another
 * family is no endpoint: the functions below refuse it. */
typedef struct kestrum_endpoint {
  uint8_t ip[16];
  uint16_t port;
  uint8_t family; /* KESTRUM_IPV4 or KESTRUM_IPV6 */
} kestrum_endpoint;

/* The longest text of an endpoint, "[ipv6]:port", with its NUL. */
#define KESTRUM_ENDPOINT_TEXT_SIZE 48

/* Reads "a.b.c.d:port" or "[ipv6]:port" into `*out`; `text` ends at its NUL,
 * so that "1.2.3.4\0garbage:80" reads as "1.2.3.4", which has no port. */
KESTRUM_API int kestrum_endpoint_parse(const char* text, kestrum_endpoint* out);
/* Writes "a.b.c.d:port" or "[ipv6]:port" (RFC 5952's form) and a NUL into
 * `buffer` of `size` bytes; KESTRUM_ENDPOINT_TEXT_SIZE always suffice.
 * KESTRUM_ERROR_ENDPOINT for a family that is neither. */
KESTRUM_API int kestrum_endpoint_format(kestrum_endpoint endpoint, char* buffer, size_t size);
/* 1 when `endpoint` can be a peer's, a relay's or a STUN server's, else 0: a
 * port from 1 to 65535 at a unicast address, not in 0.0.0.0/8, multicast
 * 224.0.0.0/4 or 255.255.255.255; over IPv6 not ::, multicast ff00::/8 or
 * link-local fe80::/10, which needs a zone an endpoint does not carry (see
 * is_unicast in <kestrum/peer.hpp>). Loopback, 127.0.0.0/8 and ::1, is
 * unicast. 0 for an unknown family. The functions below refuse other
 * endpoints with KESTRUM_ERROR_ENDPOINT. */
KESTRUM_API int kestrum_endpoint_is_unicast(kestrum_endpoint endpoint);

/* The relay's description of another peer, its fields in the order of the
 * C++ Introduction and of the relay's datagram. */
typedef struct kestrum_introduction {
  uint16_t port;     /* the port it declared */
  uint16_t nat_port; /* the port its datagrams reach the relay from */
  uint8_t ip[16];    /* its public address, as in kestrum_endpoint */
  uint8_t family;    /* the relay's: KESTRUM_IPV4 or KESTRUM_IPV6 */
} kestrum_introduction;

typedef enum kestrum_event_kind {
  KESTRUM_EVENT_RELAY_ANSWERED = 1,    /* the relay `peer` echoed a probe */
  KESTRUM_EVENT_RELAY_UNREACHABLE = 2, /* no echo from the relay `peer` within 3 s; the
                                        * session goes on, in a set at the next relay */
  KESTRUM_EVENT_OFFERED = 3,           /* `introduction`: accept it or let it be;
                                        * `peer` is its endpoint */
  KESTRUM_EVENT_CONNECTED = 4,         /* `peer` answered; `relayed` is 1 through the TURN
                                        * server, else 0 */
  KESTRUM_EVENT_NO_DIRECT_PATH = 5,    /* `peer` did not answer within 5 s, or the target
                                        * of kestrum_session_connect() is given up */
  KESTRUM_EVENT_MESSAGE = 6,           /* `data`, `size` bytes from `peer` */
  KESTRUM_EVENT_PUBLIC_ADDRESS = 7,    /* `peer` is this peer's own public address */
  KESTRUM_EVENT_STUN_UNANSWERED = 8,   /* no valid STUN answer within 39.5 s */
  KESTRUM_EVENT_DISCONNECTED = 9,      /* the connected `peer` said goodbye or fell silent
                                        * (15 s unless set); it is forgotten */
  KESTRUM_EVENT_DATAGRAM = 10,         /* `data`, `size` bytes from the connected `peer`
                                        * that are not the session's own: another
                                        * protocol's (see kestrum_session_send_datagram) */
  KESTRUM_EVENT_TURN_ALLOCATED = 11,   /* the TURN server gave an allocation: `peer` is
                                        * its relayed address */
  KESTRUM_EVENT_TURN_FAILED = 12,      /* the TURN server `peer` refused the allocation
                                        * (`reason`, "CODE REASON") or did not answer
                                        * (`reason` ""); the session goes on directly */
  KESTRUM_EVENT_MAPPING_PER_DESTINATION = 13, /* the STUN server saw this socket at
                                               * `stun_port`, the TURN server at
                                               * `turn_port`: the NAT maps each
                                               * destination to its own port */
  KESTRUM_EVENT_MOVED_TO_DIRECT = 14   /* the connection to `peer`, relayed through this
                                        * session's allocation, is direct from now on */
} kestrum_event_kind;

typedef struct kestrum_event {
  kestrum_event_kind kind;
  /* The peer the event is about: its public address and NAT-mapped port, the
   * endpoint to send to and close. For the relay's events, the relay; for
   * KESTRUM_EVENT_PUBLIC_ADDRESS, this peer's own public address; for
   * KESTRUM_EVENT_STUN_UNANSWERED, the STUN server. */
  kestrum_endpoint peer;
  kestrum_introduction introduction; /* KESTRUM_EVENT_OFFERED only */
  /* KESTRUM_EVENT_MESSAGE and KESTRUM_EVENT_DATAGRAM only: valid until the
   * next call on the session. */
  const uint8_t* data;
  size_t size;
  int relayed; /* KESTRUM_EVENT_CONNECTED only: 1 through the TURN server, else 0 */
  /* KESTRUM_EVENT_MAPPING_PER_DESTINATION only */
  uint16_t stun_port;
  uint16_t turn_port;
  /* KESTRUM_EVENT_TURN_FAILED only, never null otherwise ""; valid until the
   * next call on the session */
  const char* reason;
} kestrum_event;

/* How a session with a TURN server uses it. */
typedef enum kestrum_relayed {
  KESTRUM_RELAYED_NEVER = 0,    /* direct paths only: no allocation */
  KESTRUM_RELAYED_FALLBACK = 1, /* relayed when there is no direct path */
  KESTRUM_RELAYED_ALWAYS = 2    /* registers and punches through the allocation */
} kestrum_relayed;

/* A TURN server (RFC 8656) and its long-term credentials, for
 * kestrum_session_open_turn(); the strings are copied. */
typedef struct kestrum_turn {
  kestrum_endpoint server;
  const char* username;
  const char* password;
  kestrum_relayed policy;
} kestrum_turn;

typedef struct kestrum_session kestrum_session;

/* Binds a UDP socket to `port` on every local address (0: the system
 * chooses) and registers with the relay at `relay`. */
KESTRUM_API int kestrum_session_open(kestrum_endpoint relay, uint16_t port, kestrum_session** out);
/* The same with the set of `count` relays at `relays` (see <kestrum/peer.hpp>
 * on sets): with more than one, the session registers at its home relay once
 * kestrum_session_discover() has found its public address.
 * KESTRUM_ERROR_ENDPOINT when `count` is 0 or a relay is not unicast;
 * KESTRUM_ERROR_SYSTEM with errno EINVAL when `count` is above
 * KESTRUM_MAX_RELAYS, before anything of `relays` is read. */
KESTRUM_API int kestrum_session_open_set(const kestrum_endpoint* relays, size_t count,
                                         uint16_t port, kestrum_session** out);
/* The same with a TURN server for the connections no direct path carries,
 * under `turn->policy` (see TurnServer in <kestrum/peer.hpp>).
 * KESTRUM_ERROR_ENDPOINT also for a TURN server that is not unicast,
 * KESTRUM_ERROR_NULL for a null username or password, KESTRUM_ERROR_SYSTEM
 * with errno EINVAL for a policy that is none of the above. */
KESTRUM_API int kestrum_session_open_turn(const kestrum_endpoint* relays, size_t count,
                                          uint16_t port, const kestrum_turn* turn,
                                          kestrum_session** out);
/* Closes the socket and frees the session, giving back its TURN allocation;
 * null is ignored. */
KESTRUM_API void kestrum_session_free(kestrum_session* session);

/* The socket's descriptor, or KESTRUM_ERROR_NULL. */
KESTRUM_API int kestrum_session_fd(const kestrum_session* session);
/* The bound local port, or 0 for a null session. */
KESTRUM_API uint16_t kestrum_session_port(const kestrum_session* session);
/* Milliseconds until kestrum_session_process() is due even if nothing
 * arrives (0 when it is due now), or KESTRUM_ERROR_NULL. */
KESTRUM_API int kestrum_session_timeout(const kestrum_session* session);

/* Receives the waiting datagrams, at most 256 a call (kestrum_session_timeout()
 * is 0 while more wait), does what is due and queues the events. */
KESTRUM_API int kestrum_session_process(kestrum_session* session);
/* Processes, blocking in between, until an event is queued or `timeout_ms`
 * milliseconds have passed; at once when one is queued already. A negative
 * `timeout_ms` waits for an event however long it takes, as poll's does. */
KESTRUM_API int kestrum_session_wait(kestrum_session* session, int timeout_ms);
/* Moves the oldest queued event into `*event` and returns 1; 0 when none is queued. */
KESTRUM_API int kestrum_session_next_event(kestrum_session* session, kestrum_event* event);
/* The datagrams the system has dropped on arrival at the socket, its receive
 * buffer full, as the latest one received tells, a loss no send reports
 * (see Session::dropped in
 * <kestrum/peer.hpp>); 0 for a null session. */
KESTRUM_API uint64_t kestrum_session_dropped(const kestrum_session* session);

/* Asks the STUN server at `server` for this peer's public address, resending
 * on RFC 5389's schedule until it answers. */
KESTRUM_API int kestrum_session_discover(kestrum_session* session, kestrum_endpoint server);
/* Asks the relay to introduce the peer registered at `target` (its public
 * address and declared or NAT-mapped port), again every 2 s until
 * a peer it describes is connected or 30 s have passed
 * (KESTRUM_EVENT_NO_DIRECT_PATH of the target): an introduction alone, which anyone who
 * can forge the relay's address can send, does not end the requests. Each
 * introduction still comes as an offer; accept those of the target and close
 * the others once one is connected. KESTRUM_ERROR_ENDPOINT also for a target
 * of a family (KESTRUM_IPV4, KESTRUM_IPV6) that none of the session's relays
 * has. */
KESTRUM_API int kestrum_session_connect(kestrum_session* session, kestrum_endpoint target);
/* Accepts an offered peer and punches towards it; KESTRUM_ERROR_ENDPOINT when
 * its endpoint (ip, nat_port) is not unicast. */
KESTRUM_API int kestrum_session_accept(kestrum_session* session,
                                       const kestrum_introduction* introduction);
/* Sends `size` bytes to the accepted peer at `peer`, or keeps them until it
 * is connected. To a connected peer the message is one datagram sent now:
 * KESTRUM_ERROR_WOULD_BLOCK when the socket's buffer is full, or
 * KESTRUM_ERROR_SYSTEM with errno when the send fails otherwise (such as
 * EACCES for a broadcast address); the message is not sent then. A message
 * kept for the connection goes out from the kestrum_session_process() that
 * connects it and is lost, as UDP may lose any datagram, if that send fails;
 * so are the session's own datagrams, which it resends on their schedules. */
KESTRUM_API int kestrum_session_send(kestrum_session* session, kestrum_endpoint peer,
                                     const void* data, size_t size);
/* Sends `size` bytes, at most KESTRUM_MAX_MESSAGE, as they are (no header of
 * the session's) in one datagram to the connected peer at `peer`, so that
 * another protocol, such as DTLS or QUIC, runs on the punched path; what the
 * peer sends back comes as KESTRUM_EVENT_DATAGRAM. The session's own
 * datagrams between peers begin with "KESTRUMP", every other one from a
 * connected peer is handed on, and none from anyone else (see
 * <kestrum/peer.hpp>). KESTRUM_ERROR_NOT_ACCEPTED for no accepted peer,
 * KESTRUM_ERROR_NOT_CONNECTED for one not connected yet (nothing is kept),
 * KESTRUM_ERROR_TOO_LONG, KESTRUM_ERROR_OWN_HEADER for bytes that begin with
 * "KESTRUMP", and the errors of kestrum_session_send() to a connected peer. */
KESTRUM_API int kestrum_session_send_datagram(kestrum_session* session, kestrum_endpoint peer,
                                              const void* data, size_t size);
/* Forgets the accepted peer at `peer`; a connected one is told goodbye.
 * KESTRUM_ERROR_NOT_ACCEPTED when no accepted peer is there. */
KESTRUM_API int kestrum_session_close_peer(kestrum_session* session, kestrum_endpoint peer);
/* A connected peer not heard from for `timeout_ms` milliseconds (1 or more)
 * is disconnected; 15000 unless set. KESTRUM_ERROR_SYSTEM with errno EINVAL
 * for less than 1. */
KESTRUM_API int kestrum_session_set_peer_timeout(kestrum_session* session, int timeout_ms);

/* ---- Sets of relays from DNS ---------------------------------------------- */

/* Looks up the relays that the SRV records of "_kestrum._udp.<name>" list
 * (see lookup_relays in <kestrum/peer.hpp>), blocking, and writes them
 * sorted, IPv4 before IPv6, into `relays`, `capacity` entries long (null when
 * `capacity` is 0), and their number into `*count`. The endpoints are of
 * either family: a target with A and AAAA records is a relay of each, its
 * lowest address of each family at the record's port, so that a set of
 * KESTRUM_MAX_RELAYS endpoints may come from fewer records.
 * KESTRUM_ERROR_NOT_FOUND when `name` is no DNS name, the lookup fails or it
 * lists no relay, with the reason, the one line the C++ lookup_relays gives,
 * in `reason`; KESTRUM_ERROR_BUFFER, with the number needed in `*count`, when
 * `capacity` is too small. `reason` is `reason_size` bytes long (null when
 * that is 0) and gets, as snprintf writes, as much of the reason as fits with
 * a NUL, or "" when there is none; 512 bytes hold every reason but one that
 * quotes a long name. */
KESTRUM_API int kestrum_lookup_relays(const char* name, kestrum_endpoint* relays, size_t capacity,
                                      size_t* count, char* reason, size_t reason_size);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_PEER_H */
