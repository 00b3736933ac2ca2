// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A complete C++ program over libkestrum-peer, driven by the session's
// blocking wait.
//
//   example-cpp RELAY-IP:PORT [TARGET-IP:PORT...]
//
// Registers with the relay. With targets, asks for each and takes only
// them; without, takes whoever is introduced. To every peer it connects to
// it sends one binary message (300 bytes, every byte value), and it checks
// the one each sends back. It ends when each of its targets (or, without
// targets, one peer) has sent its message: status 0, or 1 after 15 seconds
// or on an error.
#include <algorithm>
#include <cstdio>
#include <kestrum/peer.hpp>
#include <string>
#include <vector>

namespace peer = kestrum::peer;

int main(int argc, char** argv) {
  // The C++ interface holds only with the library it was built against.
  if (peer::version() != KESTRUM_VERSION_STRING) {
    std::fprintf(stderr, "example-cpp: built for libkestrum-peer %s, running with %s\n",
                 KESTRUM_VERSION_STRING, std::string(peer::version()).c_str());
    return 1;
  }
  const auto relay = argc >= 2 ? peer::parse_endpoint(argv[1]) : std::nullopt;
  if (!relay) {
    std::fprintf(stderr, "usage: example-cpp RELAY-IP:PORT [TARGET-IP:PORT...]\n");
    return 2;
  }
  std::vector<peer::Endpoint> targets;
  for (int i = 2; i < argc; ++i) {
    const auto target = peer::parse_endpoint(argv[i]);
    if (!target) {
      std::fprintf(stderr, "example-cpp: not an endpoint: %s\n", argv[i]);
      return 2;
    }
    targets.push_back(*target);
  }

  auto opened = peer::Session::open(*relay);
  if (auto* error = std::get_if<std::error_code>(&opened)) {
    std::fprintf(stderr, "example-cpp: cannot open a session: %s\n", error->message().c_str());
    return 1;
  }
  peer::Session& session = std::get<peer::Session>(opened);
  for (const peer::Endpoint& target : targets) {
    if (const std::error_code error = session.connect(target)) {
      std::fprintf(stderr, "example-cpp: cannot connect to %s: %s\n",
                   peer::to_string(target).c_str(), error.message().c_str());
      return 2;
    }
  }

  std::vector<std::byte> message(300);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::byte>(i);

  std::size_t received = 0;
  const std::size_t expected = targets.empty() ? 1 : targets.size();
  const auto give_up = peer::Clock::now() + std::chrono::seconds(15);
  while (received < expected && peer::Clock::now() < give_up) {
    if (const std::error_code error = session.wait(give_up)) {
      std::fprintf(stderr, "example-cpp: receive: %s\n", error.message().c_str());
      return 1;
    }
    while (const std::optional<peer::Event> event = session.next_event()) {
      if (std::holds_alternative<peer::RelayAnswered>(*event)) {
        std::printf("registered from port %u\n", static_cast<unsigned>(session.port()));
      } else if (const auto* offered = std::get_if<peer::Offered>(&*event)) {
        const bool wanted = targets.empty() || std::ranges::any_of(targets, [&](auto target) {
                              return peer::describes(offered->introduction, target);
                            });
        // Refused only when no peer can be at its endpoint.
        if (wanted) (void)session.accept(offered->introduction);
      } else if (const auto* connected = std::get_if<peer::Connected>(&*event)) {
        std::printf("connected to %s\n", peer::to_string(connected->peer).c_str());
        if (const std::error_code error = session.send(connected->peer, message)) {
          std::fprintf(stderr, "example-cpp: send failed: %s\n", error.message().c_str());
          return 1;
        }
      } else if (const auto* got = std::get_if<peer::MessageReceived>(&*event)) {
        const bool intact = got->data == message;
        std::printf("received %zu bytes from %s%s\n", got->data.size(),
                    peer::to_string(got->peer).c_str(), intact ? ", intact" : "");
        received += intact;
      } else if (const auto* failed = std::get_if<peer::NoDirectPath>(&*event)) {
        std::printf("no direct path to %s\n", peer::to_string(failed->peer).c_str());
      }
    }
    std::fflush(stdout);
  }
  if (received < expected) std::fprintf(stderr, "example-cpp: gave up after 15 seconds\n");
  return received < expected;
}
