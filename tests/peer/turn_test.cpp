// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/turn.h"

#include <gtest/gtest.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(std::byte(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::string_view text) {
  const auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

std::string text(std::span<const std::byte> value) {
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

StunTransaction id_of(std::string_view hex_text) {
  const Bytes id = hex(hex_text);
  StunTransaction out{};
  std::copy(id.begin(), id.end(), out.begin());
  return out;
}

std::uint32_t u32(std::span<const std::byte> value) {
  std::uint32_t out = 0;
  for (const std::byte b : value.first(4)) out = out << 8 | std::to_integer<std::uint32_t>(b);
  return out;
}

// The long-term key computed here, apart from the client's own code.
Bytes independent_key(std::string_view input, bool sha256) {
  Bytes key(sha256 ? SHA256_DIGEST_SIZE : MD5_DIGEST_SIZE);
  auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
  auto* out = reinterpret_cast<std::uint8_t*>(key.data());
  if (sha256) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, input.size(), in);
    sha256_digest(&context, key.size(), out);
  } else {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, input.size(), in);
    md5_digest(&context, key.size(), out);
  }
  return key;
}

// Whether the integrity attribute at `at` of `message` holds under `key`,
// computed here: the HMAC of everything before it, the header's length
// counting through it.
bool independent_integrity(Bytes message, std::size_t at, const Bytes& key, bool sha256) {
  const std::size_t size = sha256 ? 32 : 20;
  const std::size_t length = at + 4 + size - 20;
  message[2] = std::byte(length >> 8);
  message[3] = std::byte(length & 0xFF);
  std::array<std::uint8_t, 32> digest{};
  auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  auto* in = reinterpret_cast<const std::uint8_t*>(message.data());
  if (sha256) {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key.size(), key_bytes);
    hmac_sha256_update(&context, at, in);
    hmac_sha256_digest(&context, size, digest.data());
  } else {
    hmac_sha1_ctx context;
    hmac_sha1_set_key(&context, key.size(), key_bytes);
    hmac_sha1_update(&context, at, in);
    hmac_sha1_digest(&context, size, digest.data());
  }
  return std::memcmp(digest.data(), message.data() + at + 4, size) == 0;
}

// RFC 5769's sample request with long-term authentication: its username
// "マトリックス", its password "TheMatrIX" (after SASLprep), a Binding request.
TEST(TurnMessage, Rfc5769LongTermRequest) {
  const std::string username = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
  const Bytes expected =
      hex("000100602112a44278ad3433c6ad72c029da412e"
          "00060012e3839ee38388e383aae38383e382afe382b90000"
          "0015001c662f2f3439396b39353464364f4c3334"
          "6f4c39465354767936347341"
          "0014000b6578616d706c652e6f726700"
          "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");
  const auto key = turn::long_term_key(username, "example.org", "TheMatrIX", turn::kMd5);
  EXPECT_EQ(key, independent_key(username + ":example.org:TheMatrIX", false));
  // The writer builds the same bytes.
  turn::MessageWriter writer(0x0001, id_of("78ad3433c6ad72c029da412e"));
  writer.add(turn::kUsername, username)
      .add(turn::kNonce, "f//499k954d6OL34oL9FSTvy64sA")
      .add(turn::kRealm, "example.org")
      .add_integrity(key);
  EXPECT_EQ(writer.bytes(), expected);
  // And the reader checks them.
  const auto message = turn::parse(expected);
  ASSERT_TRUE(message);
  EXPECT_EQ(text(*message->find(turn::kRealm)), "example.org");
  EXPECT_TRUE(turn::integrity_holds(expected, *message, key, false));
  const auto other = turn::long_term_key(username, "example.org", "TheMatrix", turn::kMd5);
  EXPECT_FALSE(turn::integrity_holds(expected, *message, other, false));
}

// RFC 5769's sample IPv4 response: SOFTWARE, XOR-MAPPED-ADDRESS of
// 192.0.2.1:32853, MESSAGE-INTEGRITY (short-term key "VOkJxbRl1RmTxUk/WvJxBt"),
// FINGERPRINT.
const Bytes kRfc5769Response =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008"
        "0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
const Bytes kRfc5769Password = bytes("VOkJxbRl1RmTxUk/WvJxBt");

TEST(TurnMessage, Rfc5769Response) {
  const auto message = turn::parse(kRfc5769Response);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, 0x0101);
  EXPECT_EQ(message->id, id_of("b7e7a701bc34d686fa87dfae"));
  const auto mapped = turn::read_address(*message->find(turn::kXorMappedAddress), message->id);
  EXPECT_EQ(mapped, (Endpoint{.ip = {192, 0, 2, 1}, .port = 32853}));
  EXPECT_TRUE(turn::integrity_holds(kRfc5769Response, *message, kRfc5769Password, false));
  EXPECT_FALSE(turn::integrity_holds(kRfc5769Response, *message, kRfc5769Password, true));
}

// RFC 5769's sample IPv6 response, to the same transaction: SOFTWARE,
// XOR-MAPPED-ADDRESS of [2001:db8:1234:5678:11:2233:4455:6677]:32853 (the
// address xored with the magic cookie and the transaction id),
// MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes kRfc5769Ipv6Response =
    hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
        "00080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");
constexpr Endpoint kRfc5769Ipv6Mapped{
    .ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33,
                         0x44, 0x55, 0x66, 0x77}),
    .port = 32853};

TEST(TurnMessage, Rfc5769Ipv6Response) {
  const auto message = turn::parse(kRfc5769Ipv6Response);
  ASSERT_TRUE(message);
  const auto value = message->find(turn::kXorMappedAddress);
  ASSERT_TRUE(value);
  EXPECT_EQ(turn::read_address(*value, message->id), kRfc5769Ipv6Mapped);
  // Xored with another transaction id, the address is another one.
  EXPECT_NE(turn::read_address(*value, id_of("0102030405060708090a0b0c")), kRfc5769Ipv6Mapped);
  EXPECT_TRUE(turn::integrity_holds(kRfc5769Ipv6Response, *message, kRfc5769Password, false));
  // The writer builds the same attribute, the IPv4 sample's too (the
  // samples pad SOFTWARE with spaces, the writer with zeros: the rest of the
  // messages differs).
  const struct {
    const Bytes& sample;
    Endpoint mapped;
    std::size_t size;
  } samples[] = {{kRfc5769Ipv6Response, kRfc5769Ipv6Mapped, 24},
                 {kRfc5769Response, {.ip = {192, 0, 2, 1}, .port = 32853}, 12}};
  for (const auto& [sample, mapped, size] : samples) {
    turn::MessageWriter writer(0x0101, id_of("b7e7a701bc34d686fa87dfae"));
    writer.add_address(turn::kXorMappedAddress, mapped);
    EXPECT_EQ(Bytes(writer.bytes().begin() + 20, writer.bytes().end()),
              Bytes(sample.begin() + 36, sample.begin() + 36 + static_cast<std::ptrdiff_t>(size)))
        << to_string(mapped);
  }
}

// What the address reader takes, beside the samples: each family at its own
// length only, no IPv4-mapped address as IPv6; MAPPED-ADDRESS unxored.
TEST(TurnMessage, AddressValuesOfBothFamilies) {
  const StunTransaction id = id_of("0102030405060708090a0b0c");
  const Endpoint ipv6{
      .ip = Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
      .port = 4001};
  // What either of the mapped addresses below reads as with the other reader.
  const Endpoint mapped_other{.ip = Address::ipv6({0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 0xf8,
                                                   0xf7, 0xcf, 0x39, 0x6f, 0x0b}),
                              .port = 0x2eb3};
  struct Case {
    const char* name;
    Bytes value;
    std::optional<Endpoint> xored;
    std::optional<Endpoint> plain;
  };
  const Case cases[] = {
      {"IPv4", hex("00012eb3e721c045"), Endpoint{.ip = {198, 51, 100, 7}, .port = 4001},
       Endpoint{.ip = {0xe7, 0x21, 0xc0, 0x45}, .port = 0x2eb3}},
      {"IPv6", hex("00022eb30113a9fa0102030405060708090a0b0b"), ipv6,
       Endpoint{
           .ip = Address::ipv6({0x01, 0x13, 0xa9, 0xfa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11}),
           .port = 0x2eb3}},
      {"IPv6 family, 4 bytes", hex("00022eb3e721c045"), std::nullopt, std::nullopt},
      {"IPv4 family, 16 bytes", hex("00012eb30113a9fa0102030405060708090a0b0b"), std::nullopt,
       std::nullopt},
      {"IPv6, a byte short", hex("00022eb30113a9fa0102030405060708090a0b"), std::nullopt,
       std::nullopt},
      // ::ffff:198.51.100.7 xored, then plain: each reader refuses its own.
      {"IPv4-mapped as IPv6, xored", hex("00022eb32112a442010203040506f8f7cf396f0b"), std::nullopt,
       mapped_other},
      {"IPv4-mapped as IPv6", hex("00020fa100000000000000000000ffffc6336407"), mapped_other,
       std::nullopt},
      {"family 3", hex("00032eb3e721c045"), std::nullopt, std::nullopt},
      {"header only", hex("00012eb3"), std::nullopt, std::nullopt},
      {"empty", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turn::read_address(c.value, id), c.xored) << c.name;
    EXPECT_EQ(turn::read_mapped_address(c.value), c.plain) << c.name;
  }
  // What the writer writes, the reader reads back, of either family.
  for (const Endpoint& endpoint : {Endpoint{.ip = {198, 51, 100, 7}, .port = 4001}, ipv6}) {
    turn::MessageWriter writer(turn::kSend | turn::kIndication, id);
    writer.add_address(turn::kXorPeerAddress, endpoint);
    const auto message = turn::parse(writer.bytes());
    ASSERT_TRUE(message);
    EXPECT_EQ(turn::read_address(*message->find(turn::kXorPeerAddress), id), endpoint)
        << to_string(endpoint);
  }
}

// Each change to the sample response, and whether the reader still takes it
// (with its integrity holding).
TEST(TurnMessage, Rfc5769ResponseMutations) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"a byte of SOFTWARE (fingerprint fails)", [](Bytes& m) { m[28] ^= std::byte{1}; }},
      {"a byte of the fingerprint", [](Bytes& m) { m.back() ^= std::byte{1}; }},
      {"the magic cookie", [](Bytes& m) { m[4] ^= std::byte{1}; }},
      {"first bits not zero", [](Bytes& m) { m[0] |= std::byte{0x80}; }},
      {"the length one word short", [](Bytes& m) { m[3] = std::byte{0x38}; }},
      {"truncated by a word", [](Bytes& m) { m.resize(m.size() - 4); }},
      {"not a multiple of 4", [](Bytes& m) { m.push_back(std::byte{0}); }},
      {"an attribute longer than the message", [](Bytes& m) { m[22] = std::byte{0x01}; }},
      {"the header only", [](Bytes& m) { m.resize(20), m[3] = std::byte{0}; }},
      {"shorter than a header", [](Bytes& m) { m.resize(19); }},
      {"empty", [](Bytes& m) { m.clear(); }},
  };
  for (const auto& c : cases) {
    Bytes changed = kRfc5769Response;
    c.change(changed);
    const auto message = turn::parse(changed);
    EXPECT_FALSE(message && turn::integrity_holds(changed, *message, kRfc5769Password, false))
        << c.name;
  }
  // Without its fingerprint, a changed integrity shows.
  Bytes unfingerprinted(kRfc5769Response.begin(), kRfc5769Response.end() - 8);
  unfingerprinted[3] = std::byte(unfingerprinted.size() - 20);
  ASSERT_TRUE(turn::parse(unfingerprinted));
  EXPECT_TRUE(turn::integrity_holds(unfingerprinted, *turn::parse(unfingerprinted),
                                    kRfc5769Password, false));
  unfingerprinted.back() ^= std::byte{1};  // the last byte of MESSAGE-INTEGRITY's value
  const auto changed = turn::parse(unfingerprinted);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(turn::integrity_holds(unfingerprinted, *changed, kRfc5769Password, false));
}

TEST(TurnMessage, AttributesAfterFingerprintAreRefused) {
  turn::MessageWriter writer(0x0101, id_of("0102030405060708090a0b0c"));
  writer.add_fingerprint().add(turn::kSoftware, std::string_view("x"));
  EXPECT_FALSE(turn::parse(writer.bytes()));
}

TEST(TurnMessage, AttributesAfterIntegrityAreIgnored) {
  const Bytes key = bytes("key");
  turn::MessageWriter writer(0x0101, id_of("0102030405060708090a0b0c"));
  writer.add(turn::kRealm, std::string_view("r")).add_integrity(key);
  writer.add(turn::kNonce, std::string_view("after"));
  const auto message = turn::parse(writer.bytes());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->find(turn::kRealm));
  EXPECT_FALSE(message->find(turn::kNonce));
  EXPECT_TRUE(turn::integrity_holds(writer.bytes(), *message, key, false));
}

// A TURN server scripted by each test, its messages built with the client's
// writer but its key computed apart.
class TurnTest : public testing::Test {
 protected:
  static constexpr Endpoint kServer{.ip = {203, 0, 113, 1}, .port = 3478};
  static constexpr Endpoint kRelayed{.ip = {203, 0, 113, 1}, .port = 50000};
  static constexpr Endpoint kMapped{.ip = {198, 51, 100, 7}, .port = 40000};
  static constexpr Endpoint kPeer{.ip = {192, 0, 2, 9}, .port = 7000};
  inline static const TurnCredentials kCredentials{.username = "alice", .password = "s3cret"};

  TurnClient client{kServer, kCredentials, 42};
  Clock::time_point now{};
  std::vector<Outgoing> out;
  std::string realm = "kestrum.test";
  std::string nonce = "nonce-one";
  bool sha256 = false;

  Bytes key() const { return independent_key("alice:" + realm + ":s3cret", sha256); }

  // The one datagram sent since the last call, read as a STUN request.
  Bytes sent() {
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    EXPECT_EQ(out.front().to, client.server());
    Bytes data = out.front().data;
    out.clear();
    return data;
  }

  static turn::Message read(const Bytes& data) {
    auto message = turn::parse(data);
    EXPECT_TRUE(message);
    return message.value_or(turn::Message{});
  }

  // An answer to `request` of class `klass`: `attributes` adds its own, then
  // integrity (unless `sign` is false) and a fingerprint.
  Bytes answer(const Bytes& request, std::uint16_t klass,
               const std::function<void(turn::MessageWriter&)>& attributes = {}, bool sign = true) {
    const auto message = read(request);
    turn::MessageWriter writer(static_cast<std::uint16_t>(message.type | klass), message.id);
    if (attributes) attributes(writer);
    if (sign) writer.add_integrity(key(), sha256);
    writer.add_fingerprint();
    return writer.bytes();
  }

  static std::function<void(turn::MessageWriter&)> error(int code, std::string_view reason) {
    return [=](turn::MessageWriter& writer) {
      Bytes value{std::byte{0}, std::byte{0}, std::byte(code / 100), std::byte(code % 100)};
      const Bytes phrase = bytes(reason);
      value.insert(value.end(), phrase.begin(), phrase.end());
      writer.add(turn::kErrorCode, value);
    };
  }

  std::function<void(turn::MessageWriter&)> challenge(int code) {
    return [this, code](turn::MessageWriter& writer) {
      error(code, code == 401 ? "Unauthorized" : "Stale Nonce")(writer);
      writer.add(turn::kRealm, realm).add(turn::kNonce, nonce);
    };
  }

  static void allocation(turn::MessageWriter& writer) {
    writer.add_address(turn::kXorRelayedAddress, kRelayed)
        .add_address(turn::kXorMappedAddress, kMapped)
        .add_u32(turn::kLifetime, 600);
  }

  std::optional<TurnData> deliver(const Bytes& datagram) {
    return client.receive(datagram, out, now);
  }

  // The first Allocate, its 401, the authenticated Allocate: returns it.
  Bytes authenticated_allocate() {
    client.start(out, now);
    const Bytes first = sent();
    EXPECT_FALSE(read(first).find(turn::kMessageIntegrity));
    EXPECT_FALSE(deliver(answer(first, turn::kError, challenge(401), false)));
    return sent();
  }

  void allocate(const std::function<void(turn::MessageWriter&)>& grant = allocation) {
    const Bytes request = authenticated_allocate();
    deliver(answer(request, turn::kSuccess, grant));
    ASSERT_EQ(client.state(), TurnClient::State::allocated);
    out.clear();
  }

  // Whether `request` carries our credentials and its integrity holds.
  bool authenticated(const Bytes& request) {
    const auto message = read(request);
    const std::size_t at = sha256 ? message.integrity_sha256 : message.integrity;
    return message.find(turn::kUsername) && text(*message.find(turn::kUsername)) == "alice" &&
           text(*message.find(turn::kRealm)) == realm &&
           text(*message.find(turn::kNonce)) == nonce && at != 0 &&
           independent_integrity(request, at, key(), sha256);
  }

  void advance(Clock::duration by) {
    now += by;
    client.tick(out, now);
  }
};

TEST_F(TurnTest, AllocatesAfterTheChallenge) {
  client.start(out, now);
  EXPECT_EQ(client.state(), TurnClient::State::allocating);
  const Bytes first = sent();
  const auto message = read(first);
  EXPECT_EQ(message.type, turn::kAllocate);
  EXPECT_EQ(u32(*message.find(turn::kRequestedTransport)), 17u << 24);
  EXPECT_FALSE(message.find(turn::kUsername));

  deliver(answer(first, turn::kError, challenge(401), false));
  const Bytes second = sent();
  EXPECT_EQ(read(second).type, turn::kAllocate);
  EXPECT_NE(read(second).id, message.id);
  EXPECT_TRUE(authenticated(second));

  deliver(answer(second, turn::kSuccess, allocation));
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
  EXPECT_EQ(client.relayed(), kRelayed);
  EXPECT_EQ(client.mapped(), kMapped);
  EXPECT_TRUE(out.empty());
}

TEST_F(TurnTest, StaleNonceIsRetriedWithTheNewOne) {
  const Bytes request = authenticated_allocate();
  nonce = "nonce-two";
  deliver(answer(request, turn::kError, challenge(438), false));
  const Bytes retry = sent();
  EXPECT_NE(read(retry).id, read(request).id);
  EXPECT_TRUE(authenticated(retry));
  deliver(answer(retry, turn::kSuccess, allocation));
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
}

TEST_F(TurnTest, StaleNonceForeverFails) {
  Bytes request = authenticated_allocate();
  for (int i = 0; i < kTurnStaleRetries; ++i) {
    nonce = "nonce-" + std::to_string(i);
    deliver(answer(request, turn::kError, challenge(438), false));
    request = sent();
  }
  deliver(answer(request, turn::kError, challenge(438), false));
  EXPECT_EQ(client.state(), TurnClient::State::failed);
  EXPECT_EQ(client.failure(), "438 Stale Nonce");
  EXPECT_FALSE(client.timed_out());
}

TEST_F(TurnTest, ErrorsFailWithCodeAndReason) {
  const Bytes request = authenticated_allocate();
  deliver(answer(request, turn::kError, error(486, "Allocation Quota Reached\x01")));
  EXPECT_EQ(client.state(), TurnClient::State::failed);
  EXPECT_EQ(client.failure(), "486 Allocation Quota Reached?");
  EXPECT_EQ(client.next_tick(), Clock::time_point::max());
}

TEST_F(TurnTest, WrongPasswordFails) {
  const Bytes request = authenticated_allocate();
  deliver(answer(request, turn::kError, challenge(401), false));
  EXPECT_EQ(client.state(), TurnClient::State::failed);
  EXPECT_EQ(client.failure(), "401 Unauthorized");
}

TEST_F(TurnTest, ErrorToTheFirstRequestFails) {
  client.start(out, now);
  deliver(answer(sent(), turn::kError, error(420, "Unknown Attribute"), false));
  EXPECT_EQ(client.failure(), "420 Unknown Attribute");
}

TEST_F(TurnTest, RetransmitsOnTheStunScheduleThenTimesOut) {
  client.start(out, now);
  const Bytes first = sent();
  const Clock::duration sends[] = {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  const auto start = now;
  for (const auto at : sends) {
    EXPECT_EQ(client.next_tick(), start + at);
    now = start + at - 1ms;
    client.tick(out, now);
    EXPECT_TRUE(out.empty());
    now = start + at;
    client.tick(out, now);
    EXPECT_EQ(sent(), first);
  }
  EXPECT_EQ(client.next_tick(), start + kStunTimeout);
  now = start + kStunTimeout;
  client.tick(out, now);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(client.state(), TurnClient::State::failed);
  EXPECT_TRUE(client.timed_out());
  EXPECT_EQ(client.failure(), "no answer");
}

TEST_F(TurnTest, RefreshesBeforeTheLifetimeEnds) {
  allocate();
  EXPECT_EQ(client.next_tick(), now + 540s);
  advance(539s);
  EXPECT_TRUE(out.empty());
  advance(1s);
  const Bytes refresh = sent();
  EXPECT_EQ(read(refresh).type, turn::kRefresh);
  EXPECT_EQ(u32(*read(refresh).find(turn::kLifetime)), 600u);
  EXPECT_TRUE(authenticated(refresh));
  deliver(answer(refresh, turn::kSuccess,
                 [](turn::MessageWriter& w) { w.add_u32(turn::kLifetime, 100); }));
  EXPECT_EQ(client.next_tick(), now + 50s);
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
}

TEST_F(TurnTest, NoLifetimeEndsTheAllocation) {
  const Bytes request = authenticated_allocate();
  deliver(answer(request, turn::kSuccess, [](turn::MessageWriter& w) {
    w.add_address(turn::kXorRelayedAddress, kRelayed).add_u32(turn::kLifetime, 0);
  }));
  EXPECT_EQ(client.state(), TurnClient::State::failed);
  EXPECT_EQ(client.next_tick(), Clock::time_point::max());
}

TEST_F(TurnTest, WithoutALifetimeTheDefaultCounts) {
  const Bytes request = authenticated_allocate();
  deliver(answer(request, turn::kSuccess, [](turn::MessageWriter& w) {
    w.add_address(turn::kXorRelayedAddress, kRelayed);
  }));
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
  EXPECT_FALSE(client.mapped());
  EXPECT_EQ(client.next_tick(), now + 540s);
}

TEST_F(TurnTest, RefreshWithAStaleNonceIsRetried) {
  allocate();
  advance(540s);
  const Bytes refresh = sent();
  nonce = "nonce-two";
  deliver(answer(refresh, turn::kError, challenge(438), false));
  const Bytes retry = sent();
  EXPECT_EQ(read(retry).type, turn::kRefresh);
  EXPECT_TRUE(authenticated(retry));
}

TEST_F(TurnTest, RefusedRefreshFails) {
  allocate();
  advance(540s);
  deliver(answer(sent(), turn::kError, error(437, "Allocation Mismatch")));
  EXPECT_EQ(client.state(), TurnClient::State::failed);
  EXPECT_EQ(client.failure(), "437 Allocation Mismatch");
  EXPECT_FALSE(client.relayed());
}

TEST_F(TurnTest, PermissionsAreAskedOnceAllocatedAndRefreshed) {
  client.permit(kPeer.ip, out, now);  // before the allocation: remembered
  EXPECT_TRUE(out.empty());
  const Bytes request = authenticated_allocate();
  deliver(answer(request, turn::kSuccess, allocation));
  const Bytes permission = sent();
  EXPECT_EQ(read(permission).type, turn::kCreatePermission);
  EXPECT_EQ(
      turn::read_address(*read(permission).find(turn::kXorPeerAddress), read(permission).id)->ip,
      kPeer.ip);
  EXPECT_TRUE(authenticated(permission));
  deliver(answer(permission, turn::kSuccess));
  client.permit(kPeer.ip, out, now);  // already
  EXPECT_TRUE(out.empty());
  advance(239s);
  EXPECT_TRUE(out.empty());
  advance(1s);
  const Bytes again = sent();
  EXPECT_EQ(read(again).type, turn::kCreatePermission);
  deliver(answer(again, turn::kSuccess));
  EXPECT_TRUE(out.empty());
}

TEST_F(TurnTest, RefusedPermissionIsNotAskedAgain) {
  allocate();
  client.permit(kPeer.ip, out, now);
  deliver(answer(sent(), turn::kError, error(403, "Forbidden")));
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
  client.permit(kPeer.ip, out, now);
  EXPECT_TRUE(out.empty());
  advance(540s);
  EXPECT_EQ(read(sent()).type, turn::kRefresh);  // the allocation's, alone
  // Data from it is not taken.
  turn::MessageWriter data(turn::kData | turn::kIndication, id_of("0102030405060708090a0b0c"));
  data.add_address(turn::kXorPeerAddress, kPeer).add(turn::kDataAttribute, std::string_view("x"));
  EXPECT_FALSE(deliver(data.bytes()));
}

TEST_F(TurnTest, SendIndicationUntilTheChannelIsBoundThenChannelData) {
  allocate();
  const Bytes payload = bytes("hello");
  client.send(kPeer, payload, out, now);
  ASSERT_EQ(out.size(), 3u);
  const Bytes permission = out[0].data;
  const Bytes sent_indication = out[1].data;  // `read` views it: kept past the clear
  const auto indication = read(sent_indication);
  const Bytes bind = out[2].data;
  out.clear();
  EXPECT_EQ(read(permission).type, turn::kCreatePermission);
  EXPECT_EQ(indication.type, turn::kSend | turn::kIndication);
  EXPECT_EQ(turn::read_address(*indication.find(turn::kXorPeerAddress), indication.id), kPeer);
  EXPECT_EQ(Bytes(indication.find(turn::kDataAttribute)->begin(),
                  indication.find(turn::kDataAttribute)->end()),
            payload);
  EXPECT_EQ(read(bind).type, turn::kChannelBind);
  EXPECT_EQ(u32(*read(bind).find(turn::kChannelNumber)), 0x4000u << 16);
  EXPECT_EQ(turn::read_address(*read(bind).find(turn::kXorPeerAddress), read(bind).id), kPeer);
  EXPECT_TRUE(authenticated(bind));

  // Before the binding is answered: indications still, and no second bind.
  client.send(kPeer, payload, out, now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read(out[0].data).type, turn::kSend | turn::kIndication);
  out.clear();

  deliver(answer(permission, turn::kSuccess));
  deliver(answer(bind, turn::kSuccess));
  client.send(kPeer, payload, out, now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, hex("40000005"
                             "68656c6c6f"));
  out.clear();

  // The binding is refreshed before its 600 s, the permission before its 300.
  advance(240s);
  const Bytes repermission = sent();
  EXPECT_EQ(read(repermission).type, turn::kCreatePermission);
  deliver(answer(repermission, turn::kSuccess));
  advance(240s);
  const Bytes third = sent();
  EXPECT_EQ(read(third).type, turn::kCreatePermission);
  deliver(answer(third, turn::kSuccess));
  advance(60s);  // with the allocation's own refresh
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(read(out[0].data).type, turn::kRefresh);
  const Bytes rebind = out[1].data;
  EXPECT_EQ(read(rebind).type, turn::kChannelBind);
  EXPECT_EQ(u32(*read(rebind).find(turn::kChannelNumber)), 0x4000u << 16);
  EXPECT_TRUE(authenticated(rebind));
}

TEST_F(TurnTest, RefusedChannelLeavesSendIndications) {
  allocate();
  client.send(kPeer, bytes("a"), out, now);
  const Bytes bind = out[2].data;
  out.clear();
  deliver(answer(bind, turn::kError, error(400, "Bad Request")));
  client.send(kPeer, bytes("b"), out, now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read(out[0].data).type, turn::kSend | turn::kIndication);
  out.clear();
  EXPECT_FALSE(
      deliver(hex("40000001"
                  "41000000")));
}

TEST_F(TurnTest, EachPeerGetsItsOwnChannel) {
  allocate();
  const Endpoint other{.ip = kPeer.ip, .port = 7001};
  client.send(kPeer, bytes("a"), out, now);
  out.clear();
  client.send(other, bytes("b"), out, now);
  ASSERT_EQ(out.size(), 2u);  // the address is permitted already
  EXPECT_EQ(u32(*read(out[1].data).find(turn::kChannelNumber)), 0x4001u << 16);
}

TEST_F(TurnTest, DataIsReceivedBothWays) {
  allocate();
  client.send(kPeer, bytes("hi"), out, now);
  const Bytes bind = out[2].data;
  out.clear();

  turn::MessageWriter indication(turn::kData | turn::kIndication,
                                 id_of("0102030405060708090a0b0c"));
  indication.add_address(turn::kXorPeerAddress, kPeer).add(turn::kDataAttribute, bytes("one"));
  EXPECT_EQ(deliver(indication.bytes()), (TurnData{.from = kPeer, .data = bytes("one")}));

  // From an address without a permission: dropped.
  turn::MessageWriter stranger(turn::kData | turn::kIndication, id_of("0102030405060708090a0b0c"));
  stranger.add_address(turn::kXorPeerAddress, {.ip = {192, 0, 2, 10}, .port = 7000})
      .add(turn::kDataAttribute, bytes("two"));
  EXPECT_FALSE(deliver(stranger.bytes()));

  deliver(answer(bind, turn::kSuccess));
  const std::pair<Bytes, std::optional<TurnData>> channel_data[] = {
      {hex("40000003"
           "746872"),
       TurnData{.from = kPeer, .data = bytes("thr")}},
      {hex("40000003"
           "74687200"),
       TurnData{.from = kPeer, .data = bytes("thr")}},  // padded
      {hex("40000000"), TurnData{.from = kPeer, .data = {}}},
      {hex("40000004"
           "746872"),
       std::nullopt},  // longer than the datagram
      {hex("40000001"
           "7468720000"),
       std::nullopt},  // more than padding after it
      {hex("40010003"
           "746872"),
       std::nullopt},                 // a channel never bound
      {hex("400000"), std::nullopt},  // no header
  };
  for (const auto& [datagram, expected] : channel_data) {
    EXPECT_EQ(deliver(datagram), expected) << testing::PrintToString(datagram);
  }
  EXPECT_TRUE(out.empty());
}

// Answers to the authenticated Allocate that must change nothing: after each,
// the client is still allocating, and the genuine answer still allocates.
TEST_F(TurnTest, ForgedMalformedAndUnexpectedAnswersAreIgnored) {
  const Bytes request = authenticated_allocate();
  const Bytes genuine = answer(request, turn::kSuccess, allocation);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  Bytes flipped_integrity = genuine;
  flipped_integrity[genuine.size() - 8 - 5] ^= std::byte{1};
  Bytes flipped_body = genuine;
  flipped_body[30] ^= std::byte{1};
  auto other_id = read(request).id;
  other_id[0] ^= std::byte{1};
  const Bytes wrong_key = [&] {
    const auto message = read(request);
    turn::MessageWriter writer(turn::kAllocate | turn::kSuccess, message.id);
    allocation(writer);
    writer.add_integrity(independent_key("alice:" + realm + ":guess", false)).add_fingerprint();
    return writer.bytes();
  }();
  const Bytes sha256_instead = [&] {
    const auto message = read(request);
    turn::MessageWriter writer(turn::kAllocate | turn::kSuccess, message.id);
    allocation(writer);
    writer.add_integrity(key(), true).add_fingerprint();
    return writer.bytes();
  }();
  Bytes bad_fingerprint = genuine;
  bad_fingerprint.back() ^= std::byte{1};
  Bytes truncated(genuine.begin(), genuine.end() - 4);
  const Case cases[] = {
      {"unsigned success", answer(request, turn::kSuccess, allocation, false)},
      {"integrity altered", flipped_integrity},
      {"body altered", flipped_body},
      {"signed with another key", wrong_key},
      {"MESSAGE-INTEGRITY-SHA256 where MESSAGE-INTEGRITY was sent", sha256_instead},
      {"fingerprint altered", bad_fingerprint},
      {"truncated", truncated},
      {"another transaction", turn::MessageWriter(turn::kAllocate | turn::kSuccess, other_id)
                                  .add_address(turn::kXorRelayedAddress, kRelayed)
                                  .add_integrity(key())
                                  .bytes()},
      {"another method", turn::MessageWriter(turn::kRefresh | turn::kSuccess, read(request).id)
                             .add_address(turn::kXorRelayedAddress, kRelayed)
                             .add_integrity(key())
                             .bytes()},
      {"a request", answer(request, 0, allocation)},
      {"an indication", answer(request, turn::kIndication, allocation)},
      {"unsigned error", answer(request, turn::kError, error(403, "Forbidden"), false)},
      {"error code class 7", answer(request, turn::kError, error(799, "Nope"))},
      {"error code without a number",
       answer(request, turn::kError,
              [](turn::MessageWriter& w) { w.add(turn::kErrorCode, hex("0000")); })},
      {"ChannelData on no channel", hex("40000001"
                                        "41000000")},
      {"a Data indication before the allocation",
       turn::MessageWriter(turn::kData | turn::kIndication, read(request).id)
           .add_address(turn::kXorPeerAddress, kPeer)
           .add(turn::kDataAttribute, bytes("x"))
           .bytes()},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(deliver(c.datagram)) << c.name;
    EXPECT_EQ(client.state(), TurnClient::State::allocating) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    out.clear();
  }
  deliver(genuine);
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
  // Once answered, the same answer again is nobody's.
  deliver(genuine);
  EXPECT_TRUE(out.empty());
}

TEST_F(TurnTest, Sha256WhereTheServerOffersIt) {
  // The nonce cookie with the password-algorithms bit, and the list.
  nonce = "obMatJos2gAAAnonce";
  const Bytes algorithms =
      hex("00010000"
          "00020000");
  client.start(out, now);
  const Bytes first = sent();
  deliver(answer(
      first, turn::kError,
      [&](turn::MessageWriter& w) {
        challenge(401)(w);
        w.add(turn::kPasswordAlgorithms, algorithms);
      },
      false));
  const Bytes request = sent();
  const auto message = read(request);
  EXPECT_EQ(Bytes(message.find(turn::kPasswordAlgorithms)->begin(),
                  message.find(turn::kPasswordAlgorithms)->end()),
            algorithms);
  EXPECT_EQ(u32(*message.find(turn::kPasswordAlgorithm)), 0x00020000u);
  EXPECT_EQ(message.integrity, 0u);
  sha256 = true;
  EXPECT_TRUE(authenticated(request));

  // An answer with only MESSAGE-INTEGRITY is a downgrade: ignored.
  sha256 = false;
  const Bytes sha1_answer = [&] {
    turn::MessageWriter writer(turn::kAllocate | turn::kSuccess, message.id);
    allocation(writer);
    writer.add_integrity(independent_key("alice:" + realm + ":s3cret", true), false);
    return writer.add_fingerprint().bytes();
  }();
  deliver(sha1_answer);
  EXPECT_EQ(client.state(), TurnClient::State::allocating);
  sha256 = true;
  deliver(answer(request, turn::kSuccess, allocation));
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
}

TEST_F(TurnTest, CookieWithoutTheListIsABidDown) {
  nonce = "obMatJos2gAAAnonce";
  client.start(out, now);
  deliver(answer(sent(), turn::kError, challenge(401), false));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(client.state(), TurnClient::State::allocating);
}

TEST_F(TurnTest, CookieWithoutTheFeatureKeepsMd5) {
  nonce = "obMatJos2AAAAnonce";
  allocate();
  EXPECT_EQ(client.relayed(), kRelayed);
}

TEST_F(TurnTest, StopDeletesTheAllocation) {
  allocate();
  client.stop(out, now);
  const Bytes refresh = sent();
  EXPECT_EQ(read(refresh).type, turn::kRefresh);
  EXPECT_EQ(u32(*read(refresh).find(turn::kLifetime)), 0u);
  EXPECT_TRUE(authenticated(refresh));
  EXPECT_EQ(client.state(), TurnClient::State::idle);
  EXPECT_EQ(client.next_tick(), Clock::time_point::max());
  client.send(kPeer, bytes("x"), out, now);
  EXPECT_TRUE(out.empty());
}

TEST_F(TurnTest, StartingAgainDeletesTheAllocationAndKeepsThePermissions) {
  allocate();
  client.permit(kPeer.ip, out, now);
  out.clear();
  client.start(out, now);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(read(out[0].data).type, turn::kRefresh);
  EXPECT_EQ(u32(*read(out[0].data).find(turn::kLifetime)), 0u);
  const Bytes first = out[1].data;
  EXPECT_FALSE(read(first).find(turn::kUsername));  // the round starts over
  out.clear();
  deliver(answer(first, turn::kError, challenge(401), false));
  deliver(answer(sent(), turn::kSuccess, allocation));
  EXPECT_EQ(client.state(), TurnClient::State::allocated);
  EXPECT_EQ(read(sent()).type, turn::kCreatePermission);
}

TEST_F(TurnTest, TransactionIdsDifferAndDependOnTheSeed) {
  TurnClient other{kServer, {.username = "alice", .password = "s3cret"}, 43};
  std::vector<Outgoing> other_out;
  other.start(other_out, now);
  client.start(out, now);
  const auto first = read(sent()).id;
  EXPECT_NE(read(other_out.front().data).id, first);
  client.start(out, now);
  EXPECT_NE(read(sent()).id, first);
}

// The same client at a TURN server at an IPv6 endpoint: it asks for an IPv6
// relayed address (REQUESTED-ADDRESS-FAMILY), takes only that, and permits,
// binds, sends to and receives from IPv6 peers with their addresses xored with
// each message's transaction id.
// 2001:db8::`last`.
constexpr Address ipv6(std::uint8_t last) {
  return Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

class TurnIpv6Test : public TurnTest {
 protected:
  static constexpr Endpoint kServer6{.ip = ipv6(1), .port = 3478};
  static constexpr Endpoint kRelayed6{.ip = ipv6(1), .port = 50000};
  static constexpr Endpoint kMapped6{.ip = ipv6(7), .port = 40000};
  static constexpr Endpoint kPeer6{.ip = ipv6(9), .port = 7000};

  TurnIpv6Test() { client = TurnClient{kServer6, kCredentials, 42}; }

  static void allocation6(turn::MessageWriter& writer) {
    writer.add_address(turn::kXorRelayedAddress, kRelayed6)
        .add_address(turn::kXorMappedAddress, kMapped6)
        .add_u32(turn::kLifetime, 600);
  }

  static Endpoint peer_of(const Bytes& datagram) {
    const auto message = read(datagram);
    const auto value = message.find(turn::kXorPeerAddress);
    EXPECT_TRUE(value);
    return value ? turn::read_address(*value, message.id).value_or(Endpoint{}) : Endpoint{};
  }
};

TEST_F(TurnIpv6Test, AllocatesAnIpv6RelayedAddress) {
  allocate(allocation6);
  EXPECT_EQ(client.server(), kServer6);
  EXPECT_EQ(client.relayed(), kRelayed6);
  EXPECT_EQ(client.mapped(), kMapped6);
  advance(540s);
  EXPECT_EQ(read(sent()).type, turn::kRefresh);  // to the IPv6 server, as `sent` checks
}

// Every Allocate to an IPv6 server, the first, the one after the 401 and the
// retry after a 438, asks for an IPv6 relayed address right after
// REQUESTED-TRANSPORT; to an IPv4 server the requests are as they always were,
// without the attribute. The expected requests are written here attribute by
// attribute.
TEST_F(TurnIpv6Test, EveryAllocateToAnIpv6ServerAsksForIpv6) {
  for (const Endpoint server : {kServer, kServer6}) {
    SCOPED_TRACE(to_string(server));
    client = TurnClient{server, kCredentials, 42};
    nonce = "nonce-one";
    const auto expected = [&](const Bytes& request, bool authenticated) {
      turn::MessageWriter writer(turn::kAllocate, read(request).id);
      writer.add_u32(turn::kRequestedTransport, 17u << 24);
      if (server.ip.is_ipv6()) writer.add(turn::kRequestedAddressFamily, hex("02000000"));
      if (authenticated) {
        writer.add(turn::kUsername, "alice")
            .add(turn::kRealm, realm)
            .add(turn::kNonce, nonce)
            .add_integrity(key(), false);
      }
      writer.add_fingerprint();
      return writer.bytes();
    };
    client.start(out, now);
    const Bytes first = sent();
    EXPECT_EQ(first, expected(first, false));
    EXPECT_EQ(read(first).find(turn::kRequestedAddressFamily).has_value(), server.ip.is_ipv6());
    deliver(answer(first, turn::kError, challenge(401), false));
    const Bytes second = sent();
    EXPECT_EQ(second, expected(second, true));
    nonce = "nonce-two";
    deliver(answer(second, turn::kError, challenge(438), false));
    const Bytes retry = sent();
    EXPECT_EQ(retry, expected(retry, true));
    out.clear();
  }
}

// The relayed address must be of the server's family: an IPv4 one from an
// IPv6 server (one that ignored the attribute) fails the allocation, as does
// an answer without one the client can read, and a 440 (Address Family not
// Supported), as any error does.
TEST_F(TurnIpv6Test, TakesOnlyARelayedAddressOfTheServersFamily) {
  struct Case {
    const char* name;
    Endpoint server;
    std::uint16_t klass;
    std::function<void(turn::MessageWriter&)> grant;
    std::optional<Endpoint> relayed;
    std::string_view failure;
  };
  const auto relayed = [](Endpoint at) {
    return [at](turn::MessageWriter& w) {
      w.add_address(turn::kXorRelayedAddress, at).add_u32(turn::kLifetime, 600);
    };
  };
  const Case cases[] = {
      {"IPv6 server, IPv6", kServer6, turn::kSuccess, allocation6, kRelayed6, ""},
      {"IPv6 server, IPv4", kServer6, turn::kSuccess, relayed(kRelayed), std::nullopt,
       "relayed address of another family"},
      {"IPv4 server, IPv4", kServer, turn::kSuccess, relayed(kRelayed), kRelayed, ""},
      {"IPv4 server, IPv6", kServer, turn::kSuccess, relayed(kRelayed6), std::nullopt,
       "relayed address of another family"},
      {"IPv6 server, IPv4-mapped as IPv6", kServer6, turn::kSuccess,
       [](turn::MessageWriter& w) {
         w.add(turn::kXorRelayedAddress, hex("0002e1120000000000000000000000000000ffff"
                                             "cb007101"));
       },
       std::nullopt, "no relayed address in the answer"},
      {"IPv6 server, none", kServer6, turn::kSuccess, [](turn::MessageWriter& w) { w.add_u32(turn::kLifetime, 600); },
       std::nullopt, "no relayed address in the answer"},
      {"IPv6 server, 440", kServer6, turn::kError, error(440, "Address Family not Supported"), std::nullopt,
       "440 Address Family not Supported"},
  };
  for (const Case& c : cases) {
    client = TurnClient{c.server, kCredentials, 42};
    const Bytes request = authenticated_allocate();
    deliver(answer(request, c.klass, c.grant));
    EXPECT_EQ(client.relayed(), c.relayed) << c.name;
    EXPECT_EQ(client.state(),
              c.relayed ? TurnClient::State::allocated : TurnClient::State::failed)
        << c.name;
    EXPECT_EQ(client.failure(), c.failure) << c.name;
    EXPECT_FALSE(client.timed_out()) << c.name;
    out.clear();
  }
}

TEST_F(TurnIpv6Test, PermitsBindsSendsAndReceivesForAnIpv6Peer) {
  allocate(allocation6);
  const Bytes payload = bytes("hello");
  client.send(kPeer6, payload, out, now);
  ASSERT_EQ(out.size(), 3u);
  const Bytes permission = out[0].data;
  const Bytes indication = out[1].data;
  const Bytes bind = out[2].data;
  for (const Outgoing& sent : out) EXPECT_EQ(sent.to, kServer6);
  out.clear();
  EXPECT_EQ(read(permission).type, turn::kCreatePermission);
  EXPECT_EQ(peer_of(permission).ip, kPeer6.ip);
  EXPECT_TRUE(authenticated(permission));
  EXPECT_EQ(read(indication).type, turn::kSend | turn::kIndication);
  EXPECT_EQ(peer_of(indication), kPeer6);
  EXPECT_EQ(read(bind).type, turn::kChannelBind);
  EXPECT_EQ(peer_of(bind), kPeer6);
  deliver(answer(permission, turn::kSuccess));
  deliver(answer(bind, turn::kSuccess));

  // Bound: ChannelData both ways.
  client.send(kPeer6, payload, out, now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, hex("40000005"
                             "68656c6c6f"));
  out.clear();
  EXPECT_EQ(deliver(hex("40000002"
                        "6f6b")),
            (TurnData{.from = kPeer6, .data = bytes("ok")}));

  // A Data indication from the permitted IPv6 address, at any port; from
  // another IPv6 address, or the IPv4 peer, nothing.
  const auto data_from = [&](Endpoint from) {
    turn::MessageWriter data(turn::kData | turn::kIndication, id_of("0a0b0c0d0e0f101112131415"));
    data.add_address(turn::kXorPeerAddress, from).add(turn::kDataAttribute, bytes("d"));
    return deliver(data.bytes());
  };
  const Endpoint other_port{.ip = kPeer6.ip, .port = 7001};
  EXPECT_EQ(data_from(other_port), (TurnData{.from = other_port, .data = bytes("d")}));
  EXPECT_FALSE(data_from({.ip = ipv6(10), .port = 7000}));
  EXPECT_FALSE(data_from(kPeer));
  EXPECT_TRUE(out.empty());

  // The permission is refreshed for the IPv6 address.
  advance(240s);
  bool refreshed = false;
  for (const Outgoing& sent : out) {
    refreshed = refreshed || (read(sent.data).type == turn::kCreatePermission &&
                              peer_of(sent.data).ip == kPeer6.ip);
  }
  EXPECT_TRUE(refreshed);
}

}  // namespace
}  // namespace kestrum::peer
