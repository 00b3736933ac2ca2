// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Sets of relays from DNS: what the name of a set may be, the reading of the
// response to its SRV query, and the set that response makes. No I/O here;
// `lookup_relays` (srv.cpp) asks the resolver and joins these up.
//
// The messages are read with libresolv's own parser (ns_initparse,
// ns_parserr, dn_expand), which bounds every name, pointer and record by the
// message's end; this file adds the checks of what the records say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::peer {

// The label in front of a set's name that its SRV records are kept under.
inline constexpr std::string_view kSrvPrefix = "_kestrum._udp.";

// What is wrong with `name` as the name of a set of relays, or nothing when
// it is one: labels of 1 to 63 letters, digits, '-' or '_', separated by
// '.', at most 239 bytes in all, so that the name with `kSrvPrefix` is at
// most 253. No other byte is taken, so the name can only ever be a DNS name:
// no escapes, no controls. The caller strips a final '.' first.
[[nodiscard]] std::optional<std::string_view> name_fault(std::string_view name);

struct SrvRecord {
  std::uint16_t priority;
  std::uint16_t weight;
  std::uint16_t port;
  std::string target;  // lower case, without the final '.'; "" for "." (no service)

  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

// An A or AAAA record of the additional section.
struct AddressRecord {
  std::string name;  // lower case, without the final '.'
  Address ip;

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

struct SrvResponse {
  std::vector<SrvRecord> records;        // in the answer section's order
  std::vector<AddressRecord> addresses;  // in the additional section's order
};

// Reads `message`, a DNS response to the SRV query for `name` (lower case,
// without the final '.'): the SRV records of class IN whose owner is `name`
// (in any case) and every A and AAAA record of class IN in the additional
// section, but an AAAA record of an IPv4-mapped address (::ffff:a.b.c.d),
// which names no IPv6 host and is no A record either. Other records are
// skipped. The error, one line, for a message that is malformed (libresolv's
// parser refuses it, it is no response, or an SRV, A or AAAA record's data
// has the wrong length), truncated (TC set: the rest would change the set) or
// answered with a response code other than NOERROR.
[[nodiscard]] std::variant<SrvResponse, std::string> parse_srv_response(
    std::span<const std::byte> message, std::string_view name);

// How many relays the records of `response` name before any address is
// looked up: their distinct pairs of target and port, leaving out those with
// the target "." or the port 0. The lookup fails when there are more than
// `kMaxRelays`, so that an answer cannot make it resolve targets without end;
// and again when the set, with two relays for a target of both families, has
// more.
[[nodiscard]] std::size_t named_relays(const SrvResponse& response);

// The relays `response` lists: each record's port at the lowest IPv4 address
// and at the lowest IPv6 address the additional section gives for its
// target, so that a target of both families is two relays, one of each;
// sorted, each once. Records whose target is "." or whose port is 0 name no
// relay; neither do records whose target has no address, which the caller
// resolves and adds first, as it does a family the section lacks for a
// target. Priority and weight do not count. The same for any
// order of records and addresses.
[[nodiscard]] std::vector<Endpoint> relay_set(const SrvResponse& response);

}  // namespace kestrum::peer
