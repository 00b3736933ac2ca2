// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// When the silence of its relays and STUN servers ends `kestrum-peer`, and
// what it prints until then. No I/O: the program tells it the events.
#pragma once

#include <array>
#include <cstddef>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrum::peer {

// The relays of each family are watched on their own, as the session keeps a
// home of each family: a family gives up as the one family of a peer with
// relays of one family always did (one relay that never answered, or every
// relay of a set in a row), and the program ends once every family with
// relays has given up. A family that answers again is no longer given up.
// The STUN servers, one of each family asked, end it when none answered.
class RelayWatch {
 public:
  // `relays`: the set, each once; `stun`: the STUN servers asked.
  RelayWatch(std::span<const Endpoint> relays, std::vector<Endpoint> stun);

  // What a silence makes the program do: print `line`, or end with it as the
  // error when `ends`.
  struct Verdict {
    std::string line;
    bool ends;
    friend bool operator==(const Verdict&, const Verdict&) = default;
  };

  // `relay` echoed a probe.
  void answered(Endpoint relay);
  // `relay` echoed no probe within `kProbeTimeout`.
  [[nodiscard]] Verdict unreachable(Endpoint relay);
  // The public address `address` came: whether a STUN server of its family
  // was awaited, which no longer is.
  [[nodiscard]] bool learned(Endpoint address);
  // The STUN server `server` gave no answer: nothing when it is not awaited.
  [[nodiscard]] std::optional<Verdict> stun_unanswered(Endpoint server);
  // Whether a public address is awaited and none has come, while which the
  // program keeps the other events for after it.
  [[nodiscard]] bool holding() const { return !learned_ && !stun_.empty(); }

 private:
  struct Family {
    std::size_t relays = 0;   // in the set
    std::size_t silent = 0;   // relays that failed to answer in a row
    bool registered = false;  // a relay has answered once
    bool given_up = false;
  };

  std::array<Family, 2> families_{};  // IPv4, IPv6
  std::vector<Endpoint> stun_;        // the STUN servers still awaited
  bool learned_ = false;              // a public address has come
};

}  // namespace kestrum::peer
