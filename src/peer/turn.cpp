// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/turn.h"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/wire.h"

namespace kestrum::peer {
namespace turn {
namespace {

constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::uint8_t kFamilyIpv6 = 0x02;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;

void put16(std::vector<std::byte>& out, std::uint32_t value) {
  out.push_back(std::byte(value >> 8 & 0xFF));
  out.push_back(std::byte(value & 0xFF));
}

void put32(std::vector<std::byte>& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

const std::uint8_t* bytes_of(std::span<const std::byte> data) {
  return reinterpret_cast<const std::uint8_t*>(data.data());
}

// The header with its length field set to `length`: what integrity and
// fingerprint cover in place of the real header.
std::array<std::byte, kHeader> header_with_length(std::span<const std::byte> data,
                                                  std::size_t length) {
  std::array<std::byte, kHeader> header{};
  std::copy_n(data.begin(), kHeader, header.begin());
  header[2] = std::byte(length >> 8 & 0xFF);
  header[3] = std::byte(length & 0xFF);
  return header;
}

// HMAC-SHA1 or HMAC-SHA256 of `data`'s first `end` bytes, its header's length
// field saying the message ends `tail` bytes after them.
std::array<std::byte, kSha256Size> mac(std::span<const std::byte> data, std::size_t end,
                                       std::size_t tail, std::span<const std::byte> key,
                                       bool sha256) {
  const auto header = header_with_length(data, end + tail - kHeader);
  const auto body = data.subspan(kHeader, end - kHeader);
  std::array<std::byte, kSha256Size> digest{};
  auto* out = reinterpret_cast<std::uint8_t*>(digest.data());
  if (sha256) {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key.size(), bytes_of(key));
    hmac_sha256_update(&context, header.size(), bytes_of(header));
    hmac_sha256_update(&context, body.size(), bytes_of(body));
    hmac_sha256_digest(&context, kSha256Size, out);
  } else {
    hmac_sha1_ctx context;
    hmac_sha1_set_key(&context, key.size(), bytes_of(key));
    hmac_sha1_update(&context, header.size(), bytes_of(header));
    hmac_sha1_update(&context, body.size(), bytes_of(body));
    hmac_sha1_digest(&context, kSha1Size, out);
  }
  return digest;
}

// CRC-32 of `data`'s first `end` bytes, the header's length field including
// the 8 bytes of FINGERPRINT, xored as FINGERPRINT's value is.
std::uint32_t fingerprint(std::span<const std::byte> data, std::size_t end) {
  const auto header = header_with_length(data, end + 8 - kHeader);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, bytes_of(header), static_cast<uInt>(header.size()));
  crc = crc32(crc, bytes_of(data.subspan(kHeader)), static_cast<uInt>(end - kHeader));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

// What an XOR-...-ADDRESS's address is xored with: the magic cookie, then
// the transaction id (of which an IPv4 address takes only the cookie).
std::array<std::byte, 16> address_mask(std::span<const std::byte, 12> id) {
  std::array<std::byte, 16> mask{};
  for (std::size_t i = 0; i < 4; ++i) mask[i] = std::byte(kMagicCookie >> (24 - 8 * i) & 0xFF);
  std::ranges::copy(id, mask.begin() + 4);
  return mask;
}

// An address attribute's value: a reserved byte, the family, the port, the
// address (4 bytes for IPv4, 16 for IPv6); the port xored with the mask's
// first two bytes and the address with the mask (all zero: not xored). An
// IPv4-mapped address in an IPv6 value is refused, as IPv4 has its own family.
std::optional<Endpoint> read_address_value(std::span<const std::byte> value,
                                           const std::array<std::byte, 16>& mask) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = std::to_integer<std::uint8_t>(value[1]);
  const std::size_t size = family == kFamilyIpv4 ? 4 : family == kFamilyIpv6 ? 16 : 0;
  if (size == 0 || value.size() != 4 + size) return std::nullopt;
  std::array<std::uint8_t, 16> ip{};
  for (std::size_t i = 0; i < size; ++i) {
    ip[i] = std::to_integer<std::uint8_t>(value[4 + i] ^ mask[i]);
  }
  const auto port =
      static_cast<std::uint16_t>(read_u16(value, 2) ^ (std::to_integer<unsigned>(mask[0]) << 8 |
                                                       std::to_integer<unsigned>(mask[1])));
  if (size == 4) return Endpoint{.ip = {ip[0], ip[1], ip[2], ip[3]}, .port = port};
  const Address address = Address::ipv6(ip);
  if (address.is_ipv4()) return std::nullopt;
  return Endpoint{.ip = address, .port = port};
}

}  // namespace

std::vector<std::byte> long_term_key(std::string_view username, std::string_view realm,
                                     std::string_view password, std::uint16_t algorithm) {
  const auto feed = [](auto update, auto* context) {
    return [=](std::string_view text) {
      update(context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    };
  };
  std::vector<std::byte> key;
  if (algorithm == kSha256) {
    sha256_ctx context;
    sha256_init(&context);
    const auto put = feed(sha256_update, &context);
    put(username), put(":"), put(realm), put(":"), put(password);
    key.resize(SHA256_DIGEST_SIZE);
    sha256_digest(&context, key.size(), reinterpret_cast<std::uint8_t*>(key.data()));
  } else {
    md5_ctx context;
    md5_init(&context);
    const auto put = feed(md5_update, &context);
    put(username), put(":"), put(realm), put(":"), put(password);
    key.resize(MD5_DIGEST_SIZE);
    md5_digest(&context, key.size(), reinterpret_cast<std::uint8_t*>(key.data()));
  }
  return key;
}

MessageWriter::MessageWriter(std::uint16_t type, const StunTransaction& id) {
  put16(bytes_, type);
  put16(bytes_, 0);
  put32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), id.begin(), id.end());
}

MessageWriter& MessageWriter::add(std::uint16_t type, std::span<const std::byte> value) {
  put16(bytes_, type);
  put16(bytes_, static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize((bytes_.size() + 3) / 4 * 4);
  const std::size_t length = bytes_.size() - kHeader;
  bytes_[2] = std::byte(length >> 8 & 0xFF);
  bytes_[3] = std::byte(length & 0xFF);
  return *this;
}

MessageWriter& MessageWriter::add(std::uint16_t type, std::string_view value) {
  return add(type, std::as_bytes(std::span(value.data(), value.size())));
}

MessageWriter& MessageWriter::add_u32(std::uint16_t type, std::uint32_t value) {
  std::vector<std::byte> bytes;
  put32(bytes, value);
  return add(type, bytes);
}

MessageWriter& MessageWriter::add_address(std::uint16_t type, Endpoint endpoint) {
  const auto mask = address_mask(std::span<const std::byte, 12>(bytes_.data() + 8, 12));
  const std::span<const std::uint8_t> ip = endpoint.ip.octets();
  std::vector<std::byte> value{std::byte{0},
                               std::byte{endpoint.ip.is_ipv4() ? kFamilyIpv4 : kFamilyIpv6}};
  put16(value, endpoint.port ^ kMagicCookie >> 16);
  for (std::size_t i = 0; i < ip.size(); ++i) value.push_back(std::byte{ip[i]} ^ mask[i]);
  return add(type, value);
}

MessageWriter& MessageWriter::add_integrity(std::span<const std::byte> key, bool sha256) {
  const std::size_t size = sha256 ? kSha256Size : kSha1Size;
  const auto digest = mac(bytes_, bytes_.size(), 4 + size, key, sha256);
  return add(sha256 ? kMessageIntegritySha256 : kMessageIntegrity, std::span(digest).first(size));
}

MessageWriter& MessageWriter::add_fingerprint() {
  return add_u32(kFingerprint, fingerprint(bytes_, bytes_.size()));
}

std::optional<std::span<const std::byte>> Message::find(std::uint16_t wanted) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (attributes[i].first == wanted) return attributes[i].second;
  }
  return std::nullopt;
}

bool well_formed(std::span<const std::byte> data) {
  return data.size() >= kHeader && read_u16(data, 2) == data.size() - kHeader &&
         data.size() % 4 == 0 && read_u32(data, 4) == kMagicCookie;
}

std::optional<Message> parse(std::span<const std::byte> data) {
  if (!well_formed(data) || (std::to_integer<unsigned>(data[0]) & 0xC0) != 0) return std::nullopt;
  Message message{.type = read_u16(data, 0)};
  std::copy_n(data.begin() + 8, message.id.size(), message.id.begin());
  const bool whole = for_each_attribute(data, [&](std::uint16_t type,
                                                  std::span<const std::byte> value,
                                                  std::size_t at) {
    const std::size_t length = value.size();
    if (type == kFingerprint) {
      // Last, and right.
      return length == 4 && at + 8 == data.size() && read_u32(value, 0) == fingerprint(data, at);
    }
    if (type == kMessageIntegritySha256) {
      // 16 to 32 bytes, a multiple of 4 (a truncated HMAC); nothing but
      // FINGERPRINT after it.
      if (message.integrity_sha256 != 0 || length < 16 || length > kSha256Size || length % 4 != 0) {
        return false;
      }
      message.integrity_sha256 = at;
    } else if (type == kMessageIntegrity) {
      if (message.integrity != 0 || message.integrity_sha256 != 0 || length != kSha1Size) {
        return false;
      }
      message.integrity = at;
    } else if (message.integrity == 0 && message.integrity_sha256 == 0) {
      if (message.count == Message::kMaxAttributes) return false;
      message.attributes[message.count++] = {type, value};
    }
    return true;
  });
  if (!whole) return std::nullopt;
  return message;
}

bool integrity_holds(std::span<const std::byte> data, const Message& message,
                     std::span<const std::byte> key, bool sha256) {
  const std::size_t at = sha256 ? message.integrity_sha256 : message.integrity;
  if (at == 0) return false;
  const std::size_t size = read_u16(data, at + 2);
  const auto digest = mac(data, at, 4 + size, key, sha256);
  return memeql_sec(digest.data(), data.subspan(at + 4, size).data(), size) != 0;
}

std::optional<Endpoint> read_address(std::span<const std::byte> value, const StunTransaction& id) {
  return read_address_value(value, address_mask(id));
}

std::optional<Endpoint> read_mapped_address(std::span<const std::byte> value) {
  return read_address_value(value, {});
}

}  // namespace turn

namespace {

using namespace turn;

// Texts longer than this (REALM, NONCE, the reason phrase: 763 bytes in the
// protocol) are refused.
constexpr std::size_t kMaxText = 763;
constexpr std::uint32_t kUdp = 17u << 24;
constexpr std::uint16_t kLastChannel = 0x4FFF;
constexpr Clock::duration kDefaultLifetime = std::chrono::seconds(600);
// The nonce cookie: a server that offers the security features of RFC 8489
// begins its nonce with it and 4 base64 characters of 24 feature bits.
constexpr std::string_view kNonceCookie = "obMatJos2";

std::string_view text_of(std::span<const std::byte> value) {
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

// The 24 feature bits of a nonce that begins with the cookie.
std::optional<std::uint32_t> security_features(std::string_view nonce) {
  if (!nonce.starts_with(kNonceCookie) || nonce.size() < kNonceCookie.size() + 4) {
    return std::nullopt;
  }
  std::uint32_t bits = 0;
  for (const char c : nonce.substr(kNonceCookie.size(), 4)) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto digit = alphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(digit);
  }
  return bits;
}

// Whether the features offer password algorithms. The feature is bit 0 of the
// 24; RFC 8656's example sets the leftmost bit, an erratum to RFC 8489
// counts from the rightmost: either counts.
bool offers_password_algorithms(std::uint32_t features) { return (features & 0x800001) != 0; }

Clock::duration refresh_margin(Clock::duration lifetime) {
  return std::min(kTurnRefreshMargin, lifetime / 2);
}

}  // namespace

// A response matched to its transaction, its ERROR-CODE read.
struct TurnClient::Response {
  const Message& message;
  bool success;
  int code;  // an error's
  std::string reason;
};

// The method of each kind of request, which is also its request's type.
std::uint16_t TurnClient::method_of(Kind kind) {
  static constexpr std::uint16_t kMethods[] = {kAllocate, kRefresh, kCreatePermission,
                                               kChannelBind};
  return kMethods[static_cast<int>(kind)];
}

TurnClient::TurnClient(Endpoint server, TurnCredentials credentials, std::uint64_t seed)
    : server_(server), credentials_(std::move(credentials)), seed_{} {
  for (std::size_t i = 0; i < seed_.size(); ++i) seed_[i] = std::byte(seed >> (8 * i) & 0xFF);
}

Endpoint TurnClient::server() const { return server_; }
TurnClient::State TurnClient::state() const { return state_; }
std::optional<Endpoint> TurnClient::relayed() const { return relayed_; }
std::optional<Endpoint> TurnClient::mapped() const { return mapped_; }
std::string_view TurnClient::failure() const { return failure_; }
bool TurnClient::timed_out() const { return timed_out_; }

StunTransaction TurnClient::next_id() {
  std::array<std::byte, 8> counter{};
  for (std::size_t i = 0; i < counter.size(); ++i) {
    counter[i] = std::byte(counter_ >> (8 * i) & 0xFF);
  }
  ++counter_;
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, seed_.size(), bytes_of(seed_));
  hmac_sha256_update(&context, counter.size(), bytes_of(counter));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  hmac_sha256_digest(&context, digest.size(), digest.data());
  StunTransaction id{};
  std::transform(digest.begin(), digest.begin() + id.size(), id.begin(),
                 [](std::uint8_t b) { return std::byte(b); });
  return id;
}

void TurnClient::start(std::vector<Outgoing>& out, Clock::time_point now) {
  // An allocation of ours would make the server refuse the new one (437).
  if (state_ == State::allocated) {
    auto permissions = std::move(permissions_);
    stop(out, now);
    permissions_ = std::move(permissions);
  }
  // Afresh, but for the permissions asked for and the transaction ids, which
  // go on from where they were.
  state_ = State::allocating;
  relayed_.reset();
  mapped_.reset();
  failure_.clear();
  timed_out_ = false;
  realm_.clear();
  nonce_.clear();
  key_.clear();
  password_algorithms_.clear();
  sha256_ = false;
  refreshing_ = false;
  transactions_.clear();
  channels_.clear();
  next_channel_ = 0x4000;
  for (auto& permission : permissions_) {
    permission.pending = false;
    permission.refresh = now;
  }
  begin(Kind::allocate, {}, out, now);
}

std::vector<std::byte> TurnClient::build(const Transaction& transaction) const {
  MessageWriter writer(method_of(transaction.kind), transaction.id);
  switch (transaction.kind) {
    case Kind::allocate:
      writer.add_u32(kRequestedTransport, kUdp);
      // The family byte, then three reserved bytes.
      if (server_.ip.is_ipv6()) {
        writer.add_u32(kRequestedAddressFamily, std::uint32_t{kFamilyIpv6} << 24);
      }
      break;
    case Kind::refresh:
      writer.add_u32(kLifetime, transaction.lifetime);
      break;
    case Kind::permission:
      writer.add_address(kXorPeerAddress, transaction.peer);
      break;
    case Kind::channel:
      writer.add_u32(kChannelNumber, static_cast<std::uint32_t>(transaction.channel) << 16);
      writer.add_address(kXorPeerAddress, transaction.peer);
      break;
  }
  if (transaction.authenticated) {
    writer.add(kUsername, credentials_.username).add(kRealm, realm_).add(kNonce, nonce_);
    if (!password_algorithms_.empty()) {
      std::vector<std::byte> chosen;
      put16(chosen, password_algorithm_);
      put16(chosen, 0);
      writer.add(kPasswordAlgorithms, password_algorithms_).add(kPasswordAlgorithm, chosen);
    }
    writer.add_integrity(key_, sha256_);
  }
  writer.add_fingerprint();
  return writer.bytes();
}

void TurnClient::begin(Kind kind, Transaction transaction, std::vector<Outgoing>& out,
                       Clock::time_point now) {
  transaction.kind = kind;
  transaction.id = next_id();
  transaction.authenticated = !key_.empty();
  transaction.sends = 0;
  transaction.wait = kStunRto;
  transaction.request = build(transaction);
  transmit(transaction, out, now);
  transactions_.push_back(std::move(transaction));
}

// Sends the request (again), or fails the client once the last wait is over.
void TurnClient::transmit(Transaction& transaction, std::vector<Outgoing>& out,
                          Clock::time_point now) {
  if (transaction.sends == kStunRequests) {
    fail("no answer", true);
    return;
  }
  out.push_back({.data = transaction.request, .to = server_});
  ++transaction.sends;
  transaction.next = now + (transaction.sends == kStunRequests ? kStunLastWait : transaction.wait);
  transaction.wait *= 2;
}

void TurnClient::fail(std::string why, bool timed_out) {
  state_ = State::failed;
  failure_ = std::move(why);
  timed_out_ = timed_out;
  transactions_.clear();
  channels_.clear();
  refreshing_ = false;
  relayed_.reset();
}

std::optional<TurnData> TurnClient::receive(std::span<const std::byte> data,
                                            std::vector<Outgoing>& out, Clock::time_point now) {
  if (state_ != State::allocating && state_ != State::allocated) return std::nullopt;
  // ChannelData: a channel number, the length, the data (padding allowed).
  if (data.size() >= 4 && (std::to_integer<unsigned>(data[0]) & 0xF0) == 0x40) {
    const std::uint16_t number = read_u16(data, 0);
    const std::size_t length = read_u16(data, 2);
    if (data.size() - 4 < length || data.size() - 4 > (length + 3) / 4 * 4) return std::nullopt;
    const auto channel = std::ranges::find(channels_, number, &Channel::number);
    if (channel == channels_.end() || channel->refused) return std::nullopt;
    const auto payload = data.subspan(4, length);
    return TurnData{.from = channel->peer, .data = {payload.begin(), payload.end()}};
  }
  const auto message = parse(data);
  if (!message) return std::nullopt;
  const auto klass = static_cast<std::uint16_t>(message->type & kError);
  const auto method = static_cast<std::uint16_t>(message->type & ~kError);
  if (klass == kIndication) {
    const auto peer = message->find(kXorPeerAddress);
    const auto payload = message->find(kDataAttribute);
    if (method != kData || state_ != State::allocated || !peer || !payload) return std::nullopt;
    const auto from = read_address(*peer, message->id);
    const auto permission =
        from ? std::ranges::find(permissions_, from->ip, &Permission::ip) : permissions_.end();
    if (permission == permissions_.end() || permission->refused) return std::nullopt;
    return TurnData{.from = *from, .data = {payload->begin(), payload->end()}};
  }
  if (klass != kSuccess && klass != kError) return std::nullopt;
  const auto found = std::ranges::find(transactions_, message->id, &Transaction::id);
  if (found == transactions_.end() || method_of(found->kind) != method) {
    return std::nullopt;
  }
  Response response{.message = *message, .success = klass == kSuccess, .code = 0, .reason = {}};
  if (!response.success) {
    // ERROR-CODE: 2 bytes zero, the class (3 to 6), the number (0 to 99), the
    // reason phrase.
    const auto error = message->find(kErrorCode);
    if (!error || error->size() < 4 || error->size() > 4 + kMaxText) return std::nullopt;
    const int hundreds = std::to_integer<int>((*error)[2]) & 0x07;
    const int number = std::to_integer<int>((*error)[3]);
    if (hundreds < 3 || hundreds > 6 || number > 99) return std::nullopt;
    response.code = hundreds * 100 + number;
    for (const std::byte b : error->subspan(4)) {
      const auto c = std::to_integer<char>(b);
      response.reason += c >= 0x20 && c < 0x7F ? c : '?';
    }
  }
  // A request with credentials is answered with them, but for the answers
  // that carry new ones.
  const bool challenge = !response.success && (response.code == 401 || response.code == 438);
  if (found->authenticated && !challenge && !integrity_holds(data, *message, key_, sha256_)) {
    return std::nullopt;
  }
  Transaction transaction = std::move(*found);
  transactions_.erase(found);
  answer(std::move(transaction), response, out, now);
  return std::nullopt;
}

// Takes the realm and nonce of a 401 to an Allocate without credentials, and
// with the nonce cookie the password algorithm; false for a 401 to ignore.
bool TurnClient::take_challenge(const Response& response) {
  const auto realm = response.message.find(kRealm);
  const auto nonce = response.message.find(kNonce);
  if (!realm || !nonce || realm->size() > kMaxText || nonce->size() > kMaxText || nonce->empty()) {
    return false;
  }
  realm_ = text_of(*realm);
  nonce_ = text_of(*nonce);
  password_algorithms_.clear();
  password_algorithm_ = kMd5;
  sha256_ = false;
  const auto features = security_features(nonce_);
  const auto algorithms = response.message.find(kPasswordAlgorithms);
  if (features && offers_password_algorithms(*features)) {
    // Without the list the cookie promised, someone took it away: a bid down.
    if (!algorithms || algorithms->size() > kMaxText) return false;
    bool md5 = false;
    bool sha256 = false;
    for (std::size_t at = 0; at < algorithms->size();) {
      if (algorithms->size() - at < 4) return false;
      const std::uint16_t algorithm = read_u16(*algorithms, at);
      const std::size_t length = (read_u16(*algorithms, at + 2) + 3u) / 4 * 4;
      if (algorithms->size() - at - 4 < length) return false;
      md5 = md5 || algorithm == kMd5;
      sha256 = sha256 || algorithm == kSha256;
      at += 4 + length;
    }
    if (!md5 && !sha256) return false;
    password_algorithms_.assign(algorithms->begin(), algorithms->end());
    password_algorithm_ = sha256 ? kSha256 : kMd5;
    sha256_ = sha256;
  }
  key_ = long_term_key(credentials_.username, realm_, credentials_.password, password_algorithm_);
  return true;
}

void TurnClient::answer(Transaction transaction, const Response& response,
                        std::vector<Outgoing>& out, Clock::time_point now) {
  const Kind kind = transaction.kind;
  if (!response.success) {
    const auto nonce = response.message.find(kNonce);
    if (response.code == 438 && nonce && !nonce->empty() && nonce->size() <= kMaxText &&
        transaction.authenticated && transaction.stale < kTurnStaleRetries) {
      nonce_ = text_of(*nonce);
      ++transaction.stale;
      begin(kind, std::move(transaction), out, now);
      return;
    }
    if (kind == Kind::allocate && response.code == 401 && !transaction.authenticated) {
      if (take_challenge(response)) {
        begin(Kind::allocate, {}, out, now);
      } else {
        transactions_.push_back(std::move(transaction));  // as if it never came
      }
      return;
    }
    const std::string why = std::to_string(response.code) + " " + response.reason;
    switch (kind) {
      case Kind::allocate:
      case Kind::refresh:
        fail(why);
        return;
      // A peer the server will not relay for: kept as refused, so that
      // nothing is asked for it again nor taken from it.
      case Kind::permission:
        for (auto& permission : permissions_) {
          if (permission.ip == transaction.peer.ip) {
            permission.refused = true;
            permission.pending = false;
            permission.refresh = Clock::time_point::max();
          }
        }
        return;
      case Kind::channel:
        for (auto& channel : channels_) {
          if (channel.number == transaction.channel) {
            channel.refused = true;
            channel.bound = channel.pending = false;
            channel.refresh = Clock::time_point::max();
          }
        }
        return;
    }
  }
  switch (kind) {
    case Kind::allocate:
      allocated(response, out, now);
      return;
    case Kind::refresh: {
      refreshing_ = false;
      keep_until(response, now);
      return;
    }
    case Kind::permission:
      for (auto& permission : permissions_) {
        if (permission.ip == transaction.peer.ip) {
          permission.pending = false;
          permission.refresh = now + kTurnPermissionLifetime - kTurnRefreshMargin;
        }
      }
      return;
    case Kind::channel:
      for (auto& channel : channels_) {
        if (channel.number == transaction.channel) {
          channel.bound = true;
          channel.pending = false;
          channel.refresh = now + kTurnChannelLifetime - kTurnRefreshMargin;
        }
      }
      return;
  }
}

void TurnClient::allocated(const Response& response, std::vector<Outgoing>& out,
                           Clock::time_point now) {
  const auto relayed = response.message.find(kXorRelayedAddress);
  const auto address = relayed ? read_address(*relayed, response.message.id) : std::nullopt;
  if (!address) {
    fail("no relayed address in the answer");
    return;
  }
  if (address->ip.family() != server_.ip.family()) {
    fail("relayed address of another family");
    return;
  }
  state_ = State::allocated;
  relayed_ = address;
  if (const auto mapped = response.message.find(kXorMappedAddress)) {
    mapped_ = read_address(*mapped, response.message.id);
  }
  keep_until(response, now);
  if (state_ != State::allocated) return;
  for (auto& permission : permissions_) ask_permission(permission, out, now);
}

// The allocation's next refresh, from the answer's LIFETIME (the server's
// default without one); a lifetime of 0 ends it.
void TurnClient::keep_until(const Response& response, Clock::time_point now) {
  const auto lifetime = response.message.find(kLifetime);
  const auto seconds = lifetime && lifetime->size() == 4
                           ? Clock::duration(std::chrono::seconds(read_u32(*lifetime, 0)))
                           : kDefaultLifetime;
  if (seconds == Clock::duration::zero()) {
    fail("the server gave the allocation no lifetime");
    return;
  }
  refresh_ = now + seconds - refresh_margin(seconds);
}

void TurnClient::ask_permission(Permission& permission, std::vector<Outgoing>& out,
                                Clock::time_point now) {
  permission.pending = true;
  begin(Kind::permission, {.peer = {.ip = permission.ip, .port = 0}}, out, now);
}

void TurnClient::ask_channel(Channel& channel, std::vector<Outgoing>& out, Clock::time_point now) {
  channel.pending = true;
  begin(Kind::channel, {.peer = channel.peer, .channel = channel.number}, out, now);
}

void TurnClient::permit(Address ip, std::vector<Outgoing>& out,
                        Clock::time_point now) {
  if (state_ == State::failed ||
      std::ranges::find(permissions_, ip, &Permission::ip) != permissions_.end()) {
    return;
  }
  permissions_.push_back({.ip = ip, .pending = false, .refused = false, .refresh = now});
  if (state_ == State::allocated) ask_permission(permissions_.back(), out, now);
}

void TurnClient::send(Endpoint to, std::span<const std::byte> data, std::vector<Outgoing>& out,
                      Clock::time_point now) {
  // The largest that ChannelData's and DATA's 16-bit lengths hold.
  if (state_ != State::allocated || data.size() > 0xFFFF - 4 - 12 - 12) return;
  permit(to.ip, out, now);
  auto channel = std::ranges::find(channels_, to, &Channel::peer);
  if (channel != channels_.end() && channel->bound) {
    std::vector<std::byte> datagram;
    put16(datagram, channel->number);
    put16(datagram, static_cast<std::uint32_t>(data.size()));
    datagram.insert(datagram.end(), data.begin(), data.end());
    out.push_back({.data = std::move(datagram), .to = server_});
    return;
  }
  MessageWriter writer(kSend | kIndication, next_id());
  writer.add_address(kXorPeerAddress, to).add(kDataAttribute, data);
  out.push_back({.data = writer.bytes(), .to = server_});
  if (channel == channels_.end() && next_channel_ <= kLastChannel) {
    channels_.push_back({.peer = to,
                         .number = next_channel_++,
                         .bound = false,
                         .pending = false,
                         .refused = false,
                         .refresh = now});
    ask_channel(channels_.back(), out, now);
  }
}

void TurnClient::tick(std::vector<Outgoing>& out, Clock::time_point now) {
  for (std::size_t i = 0; i < transactions_.size(); ++i) {
    if (transactions_[i].next > now) continue;
    transmit(transactions_[i], out, now);
    if (state_ == State::failed) return;
  }
  if (state_ != State::allocated) return;
  if (!refreshing_ && refresh_ <= now) {
    refreshing_ = true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kDefaultLifetime);
    begin(Kind::refresh, {.lifetime = static_cast<std::uint32_t>(seconds.count())}, out, now);
  }
  for (auto& permission : permissions_) {
    if (!permission.pending && permission.refresh <= now) ask_permission(permission, out, now);
  }
  for (auto& channel : channels_) {
    if (!channel.pending && channel.refresh <= now) ask_channel(channel, out, now);
  }
}

Clock::time_point TurnClient::next_tick() const {
  auto next = Clock::time_point::max();
  if (state_ != State::allocating && state_ != State::allocated) return next;
  for (const auto& transaction : transactions_) next = std::min(next, transaction.next);
  if (state_ != State::allocated) return next;
  if (!refreshing_) next = std::min(next, refresh_);
  for (const auto& permission : permissions_) {
    if (!permission.pending) next = std::min(next, permission.refresh);
  }
  for (const auto& channel : channels_) {
    if (!channel.pending) next = std::min(next, channel.refresh);
  }
  return next;
}

void TurnClient::stop(std::vector<Outgoing>& out, Clock::time_point /*now*/) {
  if (state_ == State::allocated) {
    Transaction transaction{
        .id = next_id(), .kind = Kind::refresh, .authenticated = !key_.empty(), .lifetime = 0};
    out.push_back({.data = build(transaction), .to = server_});
  }
  state_ = State::idle;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  relayed_.reset();
  refreshing_ = false;
}

}  // namespace kestrum::peer
