// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A complete C program over libkestrum-peer, driven by its own poll loop.
//
//   example-c RELAY-IP:PORT [TARGET-IP:PORT...]
//
// Registers with the relay. With targets, asks for each and takes only
// them; without, takes whoever is introduced. To every peer it connects to
// it sends one binary message (300 bytes, every byte value), and it checks
// the one each sends back. It ends when each of its targets (or, without
// targets, one peer) has sent its message: status 0, or 1 after 15 seconds
// or on an error.
#include <kestrum/peer.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { kMessageSize = 300, kMaxTargets = 16 };

static void fill(uint8_t* message) {
  for (int i = 0; i < kMessageSize; ++i) message[i] = (uint8_t)i;
}

static int fail(const char* what, int status) {
  fprintf(stderr, "example-c: %s: %s\n", what, kestrum_describe(status));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc - 2 > kMaxTargets) {
    fprintf(stderr, "usage: example-c RELAY-IP:PORT [TARGET-IP:PORT...]\n");
    return 2;
  }
  kestrum_endpoint relay;
  int status = kestrum_endpoint_parse(argv[1], &relay);
  if (status != KESTRUM_OK) return fail(argv[1], status);
  kestrum_session* session = NULL;
  status = kestrum_session_open(relay, 0, &session);
  if (status != KESTRUM_OK) return fail("cannot open a session", status);

  kestrum_endpoint targets[kMaxTargets];
  const int target_count = argc - 2;
  for (int i = 0; i < target_count; ++i) {
    status = kestrum_endpoint_parse(argv[2 + i], &targets[i]);
    if (status == KESTRUM_OK) status = kestrum_session_connect(session, targets[i]);
    if (status != KESTRUM_OK) return fail(argv[2 + i], status);
  }
  uint8_t message[kMessageSize];
  fill(message);

  int received = 0;
  const int expected = target_count > 0 ? target_count : 1;
  const time_t give_up = time(NULL) + 15;
  while (received < expected && time(NULL) < give_up) {
    struct pollfd ready = {.fd = kestrum_session_fd(session), .events = POLLIN};
    if (poll(&ready, 1, kestrum_session_timeout(session)) < 0) continue;
    status = kestrum_session_process(session);
    if (status != KESTRUM_OK) return fail("receive", status);

    kestrum_event event;
    while (kestrum_session_next_event(session, &event) == 1) {
      char peer[22];
      kestrum_endpoint_format(event.peer, peer, sizeof peer);
      if (event.kind == KESTRUM_EVENT_RELAY_ANSWERED) {
        printf("registered from port %u\n", (unsigned)kestrum_session_port(session));
      } else if (event.kind == KESTRUM_EVENT_OFFERED) {
        int wanted = target_count == 0;
        for (int i = 0; i < target_count; ++i) {
          const kestrum_endpoint* t = &targets[i];
          wanted |= memcmp(t->ip, event.introduction.ip, 4) == 0 &&
                    (t->port == event.introduction.port || t->port == event.introduction.nat_port);
        }
        /* Refused (KESTRUM_ERROR_ENDPOINT) only when no peer can be at its endpoint. */
        if (wanted) (void)kestrum_session_accept(session, &event.introduction);
      } else if (event.kind == KESTRUM_EVENT_CONNECTED) {
        printf("connected to %s\n", peer);
        status = kestrum_session_send(session, event.peer, message, sizeof message);
        /* KESTRUM_ERROR_WOULD_BLOCK: a full socket buffer; this example, which
         * sends one message, takes it as an error like any other. */
        if (status != KESTRUM_OK) return fail("send", status);
      } else if (event.kind == KESTRUM_EVENT_MESSAGE) {
        const int intact =
            event.size == sizeof message && memcmp(event.data, message, event.size) == 0;
        printf("received %zu bytes from %s%s\n", event.size, peer, intact ? ", intact" : "");
        received += intact;
      } else if (event.kind == KESTRUM_EVENT_NO_DIRECT_PATH) {
        printf("no direct path to %s\n", peer);
      }
    }
    fflush(stdout);
  }
  kestrum_session_free(session);
  if (received < expected) fprintf(stderr, "example-c: gave up after 15 seconds\n");
  return received < expected;
}
