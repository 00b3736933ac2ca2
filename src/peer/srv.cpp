// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Sets of relays from the SRV records of a DNS name.
//
// The resolver is glibc's own (res_nquery; the parser ns_initparse in
// libresolv), not c-ares: the lookup happens once, at start-up, and may
// block as getaddrinfo does, so c-ares's asynchronous channels would buy
// nothing for a new dependency, while glibc's reads /etc/resolv.conf, retries
// over TCP when a UDP answer is truncated and keeps its state per call.
#include "peer/srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/ipv6.h"
#include "peer/rendezvous.h"

namespace kestrum::peer {
namespace {

// The longest DNS message: its length is a 16-bit field over TCP.
constexpr std::size_t kMaxDnsMessage = 65535;
// The longest name without the final '.' (RFC 1035's 255 bytes on the wire).
constexpr std::size_t kMaxName = 253;

std::uint16_t get16(const unsigned char* data) {
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return lower(c); });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string rcode_name(int rcode) {
  static constexpr std::string_view kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL",
                                                "NXDOMAIN", "NOTIMP",  "REFUSED"};
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) {
    return std::string(kNames[rcode]);
  }
  return "RCODE " + std::to_string(rcode);
}

// Sends the SRV query for `name` with a resolver state of its own, read from
// /etc/resolv.conf, and writes the response into `answer`. Its length, or -1
// with the resolver's h_errno code in `error`.
int query_srv(const std::string& name, std::span<unsigned char> answer, int& error) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) {
    error = NETDB_INTERNAL;
    return -1;
  }
  const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                                static_cast<int>(answer.size()));
  error = state.res_h_errno;
  res_nclose(&state);
  return length;
}

// The address of an A record's (4 octets) or an AAAA record's (16) data;
// nothing for an IPv4-mapped AAAA, which names no IPv6 host.
std::optional<Address> record_address(const unsigned char* data, std::size_t size) {
  if (size == 4) return Address(data[0], data[1], data[2], data[3]);
  Ipv6 octets;
  std::memcpy(octets.data(), data, octets.size());
  if (is_ipv4_mapped(octets)) return std::nullopt;
  return Address::ipv6(octets);
}

// Adds the addresses of `target` of `family` (AF_INET, AF_INET6, or
// AF_UNSPEC for both) to `response` through getaddrinfo. The name is made
// absolute, so that no search domain of this machine's configuration can
// change what it names; and without AI_ADDRCONFIG, so that the set does not
// depend on this machine's own addresses: every peer gets the same. With both
// families, a name without addresses is an error; with one, any failure adds
// nothing (the section gave the other family): a resolver that cannot answer
// AAAA queries leaves this peer's set without that IPv6 member, which only the
// IPv6 homes are placed over, rather than failing the IPv4 set as well.
std::optional<std::string> resolve(const std::string& target, int family, SrvResponse& response) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo((target + '.').c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (family != AF_UNSPEC) return std::nullopt;
    return "cannot resolve " + target + ": " + ::gai_strerror(status);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
    std::optional<Address> ip;
    if (info->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
      // s_addr is in address order
      ip = record_address(reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr), 4);
    } else if (info->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
      ip = record_address(in6->sin6_addr.s6_addr, 16);
    }
    if (ip) response.addresses.push_back({.name = target, .ip = *ip});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> name_fault(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxName - kSrvPrefix.size()) return "longer than 239 bytes";
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return "empty label";
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return "bytes other than letters, digits, '-', '_' and '.'";
    if (++label > 63) return "label longer than 63 bytes";
  }
  if (label == 0) return "empty label";
  return std::nullopt;
}

std::variant<SrvResponse, std::string> parse_srv_response(std::span<const std::byte> message,
                                                          std::string_view name) {
  const std::string malformed = "malformed DNS response";
  if (message.size() < NS_HFIXEDSZ || message.size() > kMaxDnsMessage) return malformed;
  const auto* begin = reinterpret_cast<const unsigned char*>(message.data());
  ns_msg msg;
  if (ns_initparse(begin, static_cast<int>(message.size()), &msg) != 0 ||
      ns_msg_getflag(msg, ns_f_qr) != 1) {
    return malformed;
  }
  if (ns_msg_getflag(msg, ns_f_tc) != 0) return "truncated DNS response";
  if (const int rcode = ns_msg_getflag(msg, ns_f_rcode); rcode != ns_r_noerror) {
    return "DNS server answered " + rcode_name(rcode);
  }

  SrvResponse response;
  char target[NS_MAXDNAME];
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return malformed;
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in ||
        !equal_ignoring_case(ns_rr_name(rr), name)) {
      continue;
    }
    // Priority, weight and port, then the target, which must end where the
    // data does (it may point elsewhere in the message).
    const unsigned char* data = ns_rr_rdata(rr);
    const int length = ns_rr_rdlen(rr);
    if (length < 7) return malformed;
    if (::dn_expand(begin, ns_msg_end(msg), data + 6, target, sizeof target) != length - 6) {
      return malformed;
    }
    response.records.push_back({.priority = get16(data),
                                .weight = get16(data + 2),
                                .port = get16(data + 4),
                                .target = lower(target)});
  }
  for (int i = 0; i < ns_msg_count(msg, ns_s_ar); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_ar, i, &rr) != 0) return malformed;
    const bool a = ns_rr_type(rr) == ns_t_a;
    if ((!a && ns_rr_type(rr) != ns_t_aaaa) || ns_rr_class(rr) != ns_c_in) continue;
    const std::size_t size = a ? 4 : 16;
    if (ns_rr_rdlen(rr) != size) return malformed;
    if (const auto ip = record_address(ns_rr_rdata(rr), size)) {
      response.addresses.push_back({.name = lower(ns_rr_name(rr)), .ip = *ip});
    }
  }
  return response;
}

std::size_t named_relays(const SrvResponse& response) {
  std::vector<std::pair<std::string_view, std::uint16_t>> named;
  for (const SrvRecord& record : response.records) {
    if (!record.target.empty() && record.port != 0) named.emplace_back(record.target, record.port);
  }
  // std::sort and std::unique rather than their ranges forms, which clang 14
  // cannot build with this standard library.
  std::sort(named.begin(), named.end());
  return static_cast<std::size_t>(std::unique(named.begin(), named.end()) - named.begin());
}

std::vector<Endpoint> relay_set(const SrvResponse& response) {
  std::vector<Endpoint> relays;
  for (const SrvRecord& record : response.records) {
    if (record.target.empty() || record.port == 0) continue;
    // The lowest of each family: index 0 IPv4, 1 IPv6.
    std::array<std::optional<Address>, 2> lowest;
    for (const AddressRecord& address : response.addresses) {
      std::optional<Address>& low = lowest[address.ip.is_ipv6() ? 1 : 0];
      if (address.name == record.target && (!low || address.ip < *low)) low = address.ip;
    }
    for (const std::optional<Address>& low : lowest) {
      if (low) relays.push_back({.ip = *low, .port = record.port});
    }
  }
  return as_set(std::move(relays));
}

std::variant<std::vector<Endpoint>, std::string> lookup_relays(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (const auto fault = name_fault(name)) return "not a DNS name: " + std::string(*fault);
  const std::string query = std::string(kSrvPrefix) + lower(name);

  std::vector<unsigned char> answer(kMaxDnsMessage);
  int error = 0;
  const int length = query_srv(query, answer, error);
  if (length < 0) {
    if (error == HOST_NOT_FOUND || error == NO_DATA) return "no SRV records for " + query;
    return "cannot look up " + query + ": " + ::hstrerror(error);
  }
  auto parsed = parse_srv_response(std::as_bytes(std::span(answer).first(
                                       std::min(static_cast<std::size_t>(length), answer.size()))),
                                   query);
  if (const auto* fault = std::get_if<std::string>(&parsed)) return query + ": " + *fault;
  SrvResponse& response = std::get<SrvResponse>(parsed);
  if (response.records.empty()) return "no SRV records for " + query;
  const std::string too_many =
      "more than " + std::to_string(kMaxRelays) + " relays in the SRV records for " + query;
  if (named_relays(response) > kMaxRelays) return too_many;

  // Each target's families the additional section lacks, resolved once per
  // target: a section with only the A record of a dual-stack target (what a
  // server adds may depend on its cache) must give the same set as one with
  // both. The families the section has are taken from it alone.
  std::vector<std::string_view> resolved;
  for (const SrvRecord& record : response.records) {
    if (record.target.empty() || record.port == 0 ||
        std::ranges::find(resolved, record.target) != resolved.end()) {
      continue;
    }
    resolved.emplace_back(record.target);
    std::array<bool, 2> has{};  // an address of the target: IPv4, IPv6
    for (const AddressRecord& address : response.addresses) {
      if (address.name == record.target) has[address.ip.is_ipv6() ? 1 : 0] = true;
    }
    if (has[0] && has[1]) continue;
    const int family = has[0] ? AF_INET6 : has[1] ? AF_INET : AF_UNSPEC;
    if (auto fault = resolve(record.target, family, response)) return *std::move(fault);
  }
  std::vector<Endpoint> relays = relay_set(response);
  if (relays.empty()) return "no relays in the SRV records for " + query;
  if (relays.size() > kMaxRelays) return too_many;
  return relays;
}

}  // namespace kestrum::peer
