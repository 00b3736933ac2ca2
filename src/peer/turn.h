// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A TURN client (RFC 8656) over UDP, without I/O of its own: it is told what
// arrives from the TURN server and what time it is, and answers with the
// datagrams to send. It takes one allocation with long-term credentials
// (RFC 8489), keeps it refreshed, asks permissions for the peers' addresses
// and binds a channel to each peer it sends to.
//
// What it checks: a response counts only if it matches an outstanding
// request's transaction id and method, its FINGERPRINT (if any) holds, and,
// for a request that carried credentials, its MESSAGE-INTEGRITY (or
// MESSAGE-INTEGRITY-SHA256, when that is what the request carried) holds
// under the long-term key; only a 401 or 438 may come without (they carry the
// realm and a new nonce). A Data indication counts only from a permitted
// peer address, ChannelData only on a channel this client asked to bind.
// Anything else is dropped without a trace. Nothing received allocates more
// than the datagram's own size.
//
// The password is used as its UTF-8 bytes: no OpaqueString (RFC 8265)
// preparation, which changes only passwords with characters outside ASCII.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/wire.h"

namespace kestrum::peer {

struct TurnCredentials {
  std::string username;
  std::string password;
};

// A peer's datagram that the server relayed to us.
struct TurnData {
  Endpoint from;
  std::vector<std::byte> data;
  friend bool operator==(const TurnData&, const TurnData&) = default;
};

// How long the server keeps a permission and a channel binding; each is
// refreshed `kTurnRefreshMargin` before, and the allocation that long before
// its lifetime ends (or halfway, for a lifetime under twice the margin).
inline constexpr Clock::duration kTurnPermissionLifetime = std::chrono::seconds(300);
inline constexpr Clock::duration kTurnChannelLifetime = std::chrono::seconds(600);
inline constexpr Clock::duration kTurnRefreshMargin = std::chrono::seconds(60);
// Consecutive 438 (Stale Nonce) answers to one request that are retried with
// the new nonce; the next one fails it.
inline constexpr int kTurnStaleRetries = 3;

class TurnClient {
 public:
  enum class State : std::uint8_t { idle, allocating, allocated, failed };

  // `seed` (from getrandom) seeds the transaction ids, through a generator an
  // observer cannot predict from earlier ids (HMAC-SHA256 keyed by the seed
  // over a counter).
  TurnClient(Endpoint server, TurnCredentials credentials, std::uint64_t seed);

  [[nodiscard]] Endpoint server() const;
  // Sends the first Allocate request; the 401's realm and nonce follow. From
  // any state: a failed or stopped client starts afresh, an allocated one
  // deletes its allocation first (as `stop`). The permissions asked for are
  // kept.
  void start(std::vector<Outgoing>& out, Clock::time_point now);
  // A datagram from the server (the caller passes only those whose source is
  // `server()`): a response to one of our requests, a Data indication or
  // ChannelData. Returns the peer datagram it carried, if any. Anything
  // malformed, unauthenticated or unexpected is ignored.
  std::optional<TurnData> receive(std::span<const std::byte> data, std::vector<Outgoing>& out,
                                  Clock::time_point now);
  // Asks the server to forward datagrams from `ip` (CreatePermission, kept
  // refreshed from then on). Before the allocation is made it is remembered
  // and asked for once it is.
  void permit(Address ip, std::vector<Outgoing>& out, Clock::time_point now);
  // Sends `data` from the relayed address to `to`: ChannelData once a channel
  // is bound (bound on first use), a Send indication until then; permits
  // `to`'s address first if it is not. Nothing before the allocation is made.
  void send(Endpoint to, std::span<const std::byte> data, std::vector<Outgoing>& out,
            Clock::time_point now);
  // Retransmissions, Refresh before the allocation expires, permission and
  // channel refreshes. A request unanswered after `kStunTimeout` (sent at the
  // times of a STUN Binding request) fails the client.
  void tick(std::vector<Outgoing>& out, Clock::time_point now);
  // Clock::time_point::max() when nothing is due (idle or failed).
  [[nodiscard]] Clock::time_point next_tick() const;
  // Refresh with lifetime 0, sent once; the client is idle after.
  void stop(std::vector<Outgoing>& out, Clock::time_point now);

  [[nodiscard]] State state() const;
  // XOR-RELAYED-ADDRESS, of the server's family: an IPv6 server is asked for
  // an IPv6 relayed address (REQUESTED-ADDRESS-FAMILY), since without one it
  // would give an IPv4 address; an IPv4 server is asked for nothing, as IPv4
  // is what it gives. An answer of the other family fails the allocation, as
  // a 440 (Address Family not Supported) does.
  [[nodiscard]] std::optional<Endpoint> relayed() const;
  // XOR-MAPPED-ADDRESS: our socket as the server sees it.
  [[nodiscard]] std::optional<Endpoint> mapped() const;
  // Why it failed: the server's "CODE REASON" (as "438 Stale Nonce", the
  // reason's bytes outside printable ASCII as '?'), "no answer" after a
  // timeout, or another short text.
  [[nodiscard]] std::string_view failure() const;
  // Whether it failed because a request went unanswered.
  [[nodiscard]] bool timed_out() const;

 private:
  enum class Kind : std::uint8_t { allocate, refresh, permission, channel };
  struct Transaction {
    StunTransaction id{};
    Kind kind = Kind::allocate;
    bool authenticated = false;  // sent with credentials
    int sends = 0;               // so far
    int stale = 0;               // 438 answers so far
    Clock::duration wait{};      // before the next send
    Clock::time_point next{};    // next send, or the timeout after the last
    std::vector<std::byte> request{};
    std::uint32_t lifetime = 0;  // refresh
    Endpoint peer{};             // permission (its address), channel
    std::uint16_t channel = 0;   // channel
  };
  // A peer address asked for; one the server refused stays, never asked for
  // again and nothing taken from it.
  struct Permission {
    Address ip;
    bool pending;  // a CreatePermission is outstanding
    bool refused;
    Clock::time_point refresh;
  };
  // A channel asked for; one the server refused stays, its peer reached by
  // Send indications.
  struct Channel {
    Endpoint peer;
    std::uint16_t number;
    bool bound;
    bool pending;
    bool refused;
    Clock::time_point refresh;
  };
  struct Response;

  static std::uint16_t method_of(Kind kind);
  StunTransaction next_id();
  void begin(Kind kind, Transaction transaction, std::vector<Outgoing>& out, Clock::time_point now);
  std::vector<std::byte> build(const Transaction& transaction) const;
  void transmit(Transaction& transaction, std::vector<Outgoing>& out, Clock::time_point now);
  void answer(Transaction transaction, const Response& response, std::vector<Outgoing>& out,
              Clock::time_point now);
  bool take_challenge(const Response& response);
  void allocated(const Response& response, std::vector<Outgoing>& out, Clock::time_point now);
  void keep_until(const Response& response, Clock::time_point now);
  void fail(std::string why, bool timed_out = false);
  void ask_permission(Permission& permission, std::vector<Outgoing>& out, Clock::time_point now);
  void ask_channel(Channel& channel, std::vector<Outgoing>& out, Clock::time_point now);

  Endpoint server_;
  TurnCredentials credentials_;
  std::array<std::byte, 8> seed_;
  std::uint64_t counter_ = 0;
  State state_ = State::idle;
  std::optional<Endpoint> relayed_;
  std::optional<Endpoint> mapped_;
  std::string failure_;
  bool timed_out_ = false;
  // From the 401: the realm, the nonce (replaced by each 438's), and the
  // long-term key; with the nonce cookie and PASSWORD-ALGORITHMS, the
  // server's list as it sent it (echoed in every request) and our choice.
  std::string realm_;
  std::string nonce_;
  std::vector<std::byte> key_;
  std::vector<std::byte> password_algorithms_;
  std::uint16_t password_algorithm_ = 0;
  bool sha256_ = false;        // MESSAGE-INTEGRITY-SHA256 instead of MESSAGE-INTEGRITY
  Clock::time_point refresh_;  // of the allocation, while allocated
  bool refreshing_ = false;
  std::vector<Transaction> transactions_;
  std::vector<Permission> permissions_;
  std::vector<Channel> channels_;
  std::uint16_t next_channel_ = 0x4000;
};

// The STUN message format (RFC 8489) as the TURN client reads and writes it,
// apart so that tests and the fuzz target can build a server's messages.
namespace turn {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeader = 20;

// Message types: method and class together.
inline constexpr std::uint16_t kAllocate = 0x0003;
inline constexpr std::uint16_t kRefresh = 0x0004;
inline constexpr std::uint16_t kSend = 0x0006;
inline constexpr std::uint16_t kData = 0x0007;
inline constexpr std::uint16_t kCreatePermission = 0x0008;
inline constexpr std::uint16_t kChannelBind = 0x0009;
inline constexpr std::uint16_t kIndication = 0x0010;
inline constexpr std::uint16_t kSuccess = 0x0100;
inline constexpr std::uint16_t kError = 0x0110;

// Attribute types.
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kDataAttribute = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;

// PASSWORD-ALGORITHM values.
inline constexpr std::uint16_t kMd5 = 0x0001;
inline constexpr std::uint16_t kSha256 = 0x0002;

// The long-term key: MD5 (16 bytes) or SHA-256 (32 bytes) of
// "username:realm:password".
[[nodiscard]] std::vector<std::byte> long_term_key(std::string_view username,
                                                   std::string_view realm,
                                                   std::string_view password,
                                                   std::uint16_t algorithm);

// Writes one message: a header, then attributes in order, each padded to 4
// bytes, the header's length kept current.
class MessageWriter {
 public:
  MessageWriter(std::uint16_t type, const StunTransaction& id);
  MessageWriter& add(std::uint16_t type, std::span<const std::byte> value);
  MessageWriter& add(std::uint16_t type, std::string_view value);
  MessageWriter& add_u32(std::uint16_t type, std::uint32_t value);
  // An XOR-...-ADDRESS attribute of an endpoint of either family (the
  // address of an IPv6 one xored with the magic cookie and this message's
  // transaction id).
  MessageWriter& add_address(std::uint16_t type, Endpoint endpoint);
  // MESSAGE-INTEGRITY (HMAC-SHA1) or MESSAGE-INTEGRITY-SHA256 over the
  // message so far, under `key`.
  MessageWriter& add_integrity(std::span<const std::byte> key, bool sha256 = false);
  MessageWriter& add_fingerprint();
  [[nodiscard]] const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// One message, read: views into the datagram, which must outlive it.
struct Message {
  std::uint16_t type = 0;
  StunTransaction id{};
  // The attributes before MESSAGE-INTEGRITY (MESSAGE-INTEGRITY-SHA256 and
  // FINGERPRINT excepted), in order; at most `kMaxAttributes`.
  static constexpr std::size_t kMaxAttributes = 32;
  std::array<std::pair<std::uint16_t, std::span<const std::byte>>, kMaxAttributes> attributes{};
  std::size_t count = 0;
  // Offsets of the integrity attributes in the datagram, 0 when absent.
  std::size_t integrity = 0;
  std::size_t integrity_sha256 = 0;

  // The first attribute of `type`, if any.
  [[nodiscard]] std::optional<std::span<const std::byte>> find(std::uint16_t wanted) const;
};

// Whether `data` is a whole STUN message by its header: a header, a length
// that counts the rest, a multiple of 4 bytes, the magic cookie. The STUN
// Binding reader's test too.
[[nodiscard]] bool well_formed(std::span<const std::byte> data);

// Calls `visit(type, value, at)` for each attribute of the well-formed
// message `data`, in order: `value` without its padding, `at` the offset of
// the attribute's own header. Stops at the first `visit` that returns false;
// false then, or if an attribute runs past the message's end.
template <typename Visit>
bool for_each_attribute(std::span<const std::byte> data, Visit visit) {
  for (std::size_t at = kHeader; at < data.size();) {
    if (data.size() - at < 4) return false;
    const std::uint16_t type = read_u16(data, at);
    const std::size_t length = read_u16(data, at + 2);
    const std::size_t padded = (length + 3) / 4 * 4;
    if (data.size() - at - 4 < padded) return false;
    if (!visit(type, data.subspan(at + 4, length), at)) return false;
    at += 4 + padded;
  }
  return true;
}

// A STUN message: header (first two bits zero, and `well_formed`), every
// attribute within the length, at
// most one of each integrity attribute, FINGERPRINT last and correct if
// present. Anything else, ChannelData included, is nullopt.
[[nodiscard]] std::optional<Message> parse(std::span<const std::byte> data);

// Whether `message`'s MESSAGE-INTEGRITY (or MESSAGE-INTEGRITY-SHA256) is
// present and right under `key`.
[[nodiscard]] bool integrity_holds(std::span<const std::byte> data, const Message& message,
                                   std::span<const std::byte> key, bool sha256);

// An XOR-...-ADDRESS value of a message with transaction id `id`: family
// 0x01, IPv4, 8 bytes, or 0x02, IPv6, 20 bytes, its address xored with the
// magic cookie followed by `id`. nullopt for another family or length, or an
// IPv4-mapped address given as IPv6.
[[nodiscard]] std::optional<Endpoint> read_address(std::span<const std::byte> value,
                                                   const StunTransaction& id);
// The same for MAPPED-ADDRESS (RFC 3489), whose value is not xored.
[[nodiscard]] std::optional<Endpoint> read_mapped_address(std::span<const std::byte> value);

}  // namespace turn
}  // namespace kestrum::peer
