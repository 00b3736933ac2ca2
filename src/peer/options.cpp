// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/options.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <variant>

namespace kestrum::peer {

const std::string_view kPeerHelp =
    "Usage: kestrum-peer --relay HOST:PORT [--port PORT] [--stun HOST[:PORT]]\n"
    "                    [--connect IP:PORT] [--message TEXT]\n"
    "                    [--turn HOST:PORT --turn-user NAME [--turn-password-file FILE]\n"
    "                     [--relayed never|fallback|always]]\n"
    "       kestrum-peer --relay NAME... --stun HOST[:PORT] [...]\n"
    "\n"
    "Registers with a kestrum relay and punches a direct UDP path through NAT to\n"
    "the peer it is introduced to. Events are printed on standard output, one a\n"
    "line; once connected, each line read from standard input is sent to the peer.\n"
    "Runs until interrupted.\n"
    "\n"
    "An IPv6 address goes in brackets: [2001:db8::1]:14763. A host name stands\n"
    "for its first IPv4 and its first IPv6 address: a relay of each family, and\n"
    "the STUN server asked over each family the relays have.\n"
    "\n"
    "Options:\n"
    "  -r, --relay HOST:PORT   the relay to register with (required); given again,\n"
    "                          adds a relay to a set, of which the peer registers\n"
    "                          at the one its public address picks (needs --stun)\n"
    "  -r, --relay NAME        the set of relays that the DNS SRV records of\n"
    "                          _kestrum._udp.NAME list\n"
    "  -p, --port PORT         the local UDP port, declared to the relay; 0, the\n"
    "                          default, lets the system choose\n"
    "  -s, --stun HOST[:PORT]  first ask this STUN server (port 3478 by default) for\n"
    "                          this peer's public address and port, which others\n"
    "                          name in --connect, and print them\n"
    "  -c, --connect IP:PORT   ask to be introduced to the peer registered at its\n"
    "                          public address IP with its declared port PORT\n"
    "  -m, --message TEXT      send TEXT to the peer once connected\n"
    "      --turn HOST:PORT    a TURN server to relay through where no direct path\n"
    "                          opens (needs --turn-user); with --stun, finds a NAT\n"
    "                          that maps each destination to its own port\n"
    "      --turn-user NAME    the user name on the TURN server\n"
    "      --turn-password-file FILE  the TURN password is FILE's first line;\n"
    "                          without it, the environment variable\n"
    "                          KESTRUM_TURN_PASSWORD\n"
    "      --relayed POLICY    never: direct paths only (the default without --turn);\n"
    "                          fallback: through the TURN server when there is no\n"
    "                          direct path (the default with --turn); always:\n"
    "                          register and punch through it from the start\n"
    "  -h, --help              print this help and exit\n";

namespace {

// A decimal number from `min` to 65535, digits only.
std::optional<std::uint16_t> parse_port(std::string_view text, unsigned min) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || text.size() > 5 || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || rest != end || value < min || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host and its port as the command line gives them: "HOST:PORT" or
// "[IPV6]:PORT", and where the port may be left out "HOST" or "[IPV6]".
struct HostPort {
  std::string_view host;  // an IPv6 address with its brackets
  std::optional<std::uint16_t> port;
};

// What is wrong with `host`, written as the command line gives it: a name or
// an IPv4 address, which has no ':', '[' or ']', or an IPv6 address in
// brackets without a zone. An empty reason for the plain "expected ..." one.
std::optional<std::string> host_fault(std::string_view host) {
  if (host.empty()) return "";
  if (host.front() != '[') {
    if (host.find_first_of("[]") != std::string_view::npos) return "";
    if (host.find(':') != std::string_view::npos) {
      return "an IPv6 address goes in brackets, as in [2001:db8::1]:4000";
    }
    return std::nullopt;
  }
  const std::string_view inner = host.substr(1, host.size() - 2);
  if (host.size() < 3 || host.back() != ']' ||
      inner.find_first_of("[]") != std::string_view::npos) {
    return "";
  }
  if (const std::size_t zone = inner.find('%'); zone != std::string_view::npos) {
    return fmt::format("no IPv6 zone ('{}') is taken: an endpoint names no interface",
                       inner.substr(zone));
  }
  if (!parse_endpoint(fmt::format("[{}]:1", inner))) {
    return fmt::format("'{}' is not an IPv6 address", inner);
  }
  return std::nullopt;
}

// `text` split into its host and port, the host as `host_fault` takes it,
// the port from 1 to 65535 and required unless `port_optional`; or the
// reason it cannot be, empty for the plain "expected ..." one.
std::variant<HostPort, std::string> split_host_port(std::string_view text, bool port_optional) {
  std::string_view host = text;
  std::optional<std::string_view> port_text;
  if (text.starts_with('[')) {
    // "[IPV6]" then nothing or ":PORT"; the address has colons of its own.
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) {
      host = text.substr(0, close + 1);
      const std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(':')) {
        port_text = rest.substr(1);
      } else if (!rest.empty()) {
        return "";
      }
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (auto fault = host_fault(host)) return *std::move(fault);
  if (!port_text) {
    if (!port_optional) return "";
    return HostPort{.host = host, .port = std::nullopt};
  }
  const std::optional<std::uint16_t> port = parse_port(*port_text, 1);
  if (!port) return "";
  return HostPort{.host = host, .port = *port};
}

// The error of `value` given as `what`: its reason, or "expected `form`".
UsageError invalid(std::string_view what, std::string_view value, const std::string& reason,
                   std::string_view form) {
  return UsageError{fmt::format("invalid {} '{}': {}", what, value,
                                reason.empty() ? fmt::format("expected {}", form) : reason)};
}

enum class Name {
  relay,
  port,
  stun,
  connect,
  message,
  help,
  turn,
  turn_user,
  turn_password_file,
  relayed
};

struct Spelling {
  char short_name;
  std::string_view long_name;
  Name name;
};

constexpr Spelling kSpellings[] = {
    {'r', "relay", Name::relay},     {'p', "port", Name::port},       {'s', "stun", Name::stun},
    {'c', "connect", Name::connect}, {'m', "message", Name::message}, {'h', "help", Name::help},
    {'\0', "turn", Name::turn},     {'\0', "turn-user", Name::turn_user},
    {'\0', "turn-password-file", Name::turn_password_file},
    {'\0', "relayed", Name::relayed},
};
constexpr std::size_t kSpellingCount = std::size(kSpellings);

// Applies one option's value, or says what is wrong with it.
std::optional<UsageError> apply(PeerOptions& options, Name name, std::string_view value) {
  switch (name) {
    case Name::relay: {
      auto split = split_host_port(value, true);
      if (const auto* parts = std::get_if<HostPort>(&split)) {
        // A name without a port is SRV records' name; an address needs its port.
        if (parts->port ||
            (!parts->host.starts_with('[') &&
             parts->host.find_first_not_of("0123456789.") != std::string_view::npos)) {
          options.relays.push_back({.host = std::string(parts->host), .port = parts->port});
          return std::nullopt;
        }
        split = std::string();
      }
      return invalid("relay address", value, std::get<std::string>(split), "HOST:PORT");
    }
    case Name::port:
      if (const auto port = parse_port(value, 0)) {
        options.port = *port;
        return std::nullopt;
      }
      return UsageError{fmt::format("invalid port '{}': expected a number from 0 to 65535", value)};
    case Name::stun: {
      const auto split = split_host_port(value, true);
      if (const auto* parts = std::get_if<HostPort>(&split)) {
        options.stun_host = parts->host;
        options.stun_port = parts->port.value_or(kStunPort);
        return std::nullopt;
      }
      return invalid("STUN server", value, std::get<std::string>(split), "HOST[:PORT]");
    }
    case Name::connect: {
      if (const auto endpoint = parse_endpoint(value); endpoint && is_unicast(*endpoint)) {
        options.connect = *endpoint;
        return std::nullopt;
      } else if (endpoint) {
        return UsageError{fmt::format("invalid peer address '{}': no peer can be at {}", value,
                                      endpoint->ip.is_ipv4()
                                          ? "0.0.0.0/8, multicast or broadcast"
                                          : "::, multicast ff00::/8 or link-local fe80::/10")};
      }
      // A name, or something wrong with the address; only a literal address is
      // taken, as the relay knows peers by their public addresses.
      const auto split = split_host_port(value, false);
      const auto* reason = std::get_if<std::string>(&split);
      return invalid("peer address", value, reason != nullptr ? *reason : std::string(),
                     "IPv4-ADDRESS:PORT or [IPv6-ADDRESS]:PORT");
    }
    case Name::message:
      if (value.size() > kMaxMessage) {
        return UsageError{
            fmt::format("message too long: {} bytes, at most {}", value.size(), kMaxMessage)};
      }
      options.message = std::string(value);
      return std::nullopt;
    case Name::turn: {
      const auto split = split_host_port(value, false);
      if (const auto* parts = std::get_if<HostPort>(&split)) {
        options.turn_host = parts->host;
        options.turn_port = *parts->port;
        return std::nullopt;
      }
      return invalid("TURN server", value, std::get<std::string>(split), "HOST:PORT");
    }
    case Name::turn_user:
      if (value.empty()) return UsageError{"empty TURN user name"};
      options.turn_user = value;
      return std::nullopt;
    case Name::turn_password_file:
      if (value.empty()) return UsageError{"empty TURN password file name"};
      options.turn_password_file = std::string(value);
      return std::nullopt;
    case Name::relayed:
      for (const auto& [text, policy] :
           {std::pair{"never", RelayedPolicy::never}, std::pair{"fallback", RelayedPolicy::fallback},
            std::pair{"always", RelayedPolicy::always}}) {
        if (value == text) {
          options.relayed = policy;
          return std::nullopt;
        }
      }
      return UsageError{
          fmt::format("invalid policy '{}': expected never, fallback or always", value)};
    case Name::help:
      break;
  }
  return std::nullopt;
}

// What is missing or left over among the TURN options, once all are read.
std::optional<UsageError> check_turn(const PeerOptions& options,
                                     const std::array<bool, kSpellingCount>& given) {
  const auto was_given = [&](Name name) { return given[static_cast<std::size_t>(name)]; };
  if (options.turn_host.empty()) {
    for (const auto& [name, spelled] : {std::pair{Name::turn_user, "--turn-user"},
                                        std::pair{Name::turn_password_file, "--turn-password-file"}}) {
      if (was_given(name)) return UsageError{fmt::format("{} needs --turn HOST:PORT", spelled)};
    }
    if (options.relayed != RelayedPolicy::never) {
      return UsageError{fmt::format("--relayed {} needs --turn HOST:PORT",
                                    options.relayed == RelayedPolicy::always ? "always"
                                                                             : "fallback")};
    }
    return std::nullopt;
  }
  if (!was_given(Name::turn_user)) return UsageError{"--turn needs --turn-user NAME"};
  return std::nullopt;
}

}  // namespace

ParsedOptions parse_peer_options(std::span<const std::string_view> args) {
  PeerOptions options;
  std::array<bool, kSpellingCount> given{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) {
        return UsageError{fmt::format("unexpected argument '{}'", args[i + 1])};
      }
      break;
    }
    const Spelling* spelling = nullptr;
    std::string_view spelled;  // the option's name as written, without its value
    std::optional<std::string_view> value;
    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const std::string_view long_name = body.substr(0, body.find('='));
      for (const Spelling& s : kSpellings) {
        if (s.long_name == long_name) spelling = &s;
      }
      spelled = arg.substr(0, 2 + long_name.size());
      if (long_name.size() < body.size()) value = body.substr(long_name.size() + 1);
    } else if (arg.size() >= 2 && arg[0] == '-') {
      for (const Spelling& s : kSpellings) {
        if (s.short_name != '\0' && s.short_name == arg[1]) spelling = &s;
      }
      spelled = arg.substr(0, 2);
      if (arg.size() > 2) value = arg.substr(2);
    } else {
      return UsageError{fmt::format("unexpected argument '{}'", arg)};
    }
    if (spelling == nullptr && spelled == "--turn-password") {
      return UsageError{
          "no --turn-password: a command line is visible to every user of the host; use "
          "--turn-password-file FILE or KESTRUM_TURN_PASSWORD"};
    }
    if (spelling == nullptr) return UsageError{fmt::format("unknown option '{}'", arg)};

    if (spelling->name == Name::help) {
      if (value) return UsageError{fmt::format("option '{}' takes no value", arg)};
      return HelpRequest{};
    }
    // Each option takes one value; --relay, the exception, adds one each time.
    bool& seen = given[static_cast<std::size_t>(spelling->name)];
    if (seen && spelling->name != Name::relay) {
      return UsageError{fmt::format("option '{}' given more than once", spelled)};
    }
    seen = true;
    if (!value) {
      if (i + 1 == args.size()) {
        return UsageError{fmt::format("option '{}' needs a value", arg)};
      }
      value = args[++i];
    }
    if (auto error = apply(options, spelling->name, *value)) return *std::move(error);
  }
  if (options.relays.empty()) return UsageError{"missing --relay HOST:PORT"};
  if (!options.turn_host.empty() && !given[static_cast<std::size_t>(Name::relayed)]) {
    options.relayed = RelayedPolicy::fallback;
  }
  if (auto error = check_turn(options, given)) return *std::move(error);
  return options;
}

std::variant<std::string, UsageError> turn_password(const std::optional<std::string>& file,
                                                    const char* environment) {
  if (file) {
    std::ifstream in(*file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      return UsageError{fmt::format("cannot read the TURN password from '{}'", *file)};
    }
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) return UsageError{fmt::format("empty TURN password in '{}'", *file)};
    return line;
  }
  if (environment == nullptr || *environment == '\0') {
    return UsageError{
        "--turn needs a password: --turn-password-file FILE or the environment variable "
        "KESTRUM_TURN_PASSWORD"};
  }
  return std::string(environment);
}

}  // namespace kestrum::peer
