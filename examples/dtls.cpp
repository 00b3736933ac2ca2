// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// DTLS 1.2 (OpenSSL) on the punched path: two sessions of libkestrum-peer in
// one program, a DTLS client on one and a server on the other, with the
// DTLS records carried by send_datagram and DatagramReceived.
//
//   example-dtls RELAY-IP:PORT [PUBLIC-IP]
//
// Both sessions register with the relay, which must see them at PUBLIC-IP,
// 127.0.0.1 without it (a relay on this machine), and at their own ports (a
// NAT in between keeps them); the client session asks for the server one and
// both take the introduction. Once connected, the server presents a
// certificate made at start (a fresh P-256 key, self-signed, in memory
// only), the client checks that it is that certificate, as an application
// would check a fingerprint it got another way, and each side sends one
// message that the other prints. Status 0 when both arrived, 1 after 20
// seconds or on an error.
//
// OpenSSL reads and writes through a BIO of the program's own: a write is one
// datagram to the peer, a read takes the oldest datagram received. DTLS
// resends its own handshake flights, so a datagram lost, or refused by a
// full socket buffer, costs only time.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <kestrum/peer.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace peer = kestrum::peer;
using namespace std::chrono_literals;

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

int fail(const char* what) {
  std::fprintf(stderr, "example-dtls: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

// One side: its session, the peer it talks to once connected, and the
// datagrams of that peer waiting for OpenSSL to read them.
struct Side {
  peer::Session session;
  std::optional<peer::Endpoint> peer;
  std::deque<std::vector<std::byte>> inbound;
};

// The BIO between OpenSSL and a side: a write sends one datagram, a read
// takes one.
int bio_write(BIO* bio, const char* data, int size) {
  auto* side = static_cast<Side*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::error_code error = side->session.send_datagram(
      *side->peer, std::as_bytes(std::span(data, static_cast<std::size_t>(size))));
  // A full buffer loses the datagram, as the network may; DTLS resends.
  if (error && error != std::errc::resource_unavailable_try_again &&
      error != std::errc::no_buffer_space) {
    std::fprintf(stderr, "example-dtls: send: %s\n", error.message().c_str());
    return -1;
  }
  return size;
}

int bio_read(BIO* bio, char* data, int size) {
  auto* side = static_cast<Side*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (side->inbound.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::vector<std::byte> datagram = std::move(side->inbound.front());
  side->inbound.pop_front();
  // A datagram longer than the read is cut, as recv cuts one.
  const auto kept = std::min(datagram.size(), static_cast<std::size_t>(size));
  std::memcpy(data, datagram.data(), kept);
  return static_cast<int>(kept);
}

long bio_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // the bound is on the datagram itself (see SSL_set_mtu below)
    default:
      return 0;
  }
}

BIO_METHOD* session_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrum session");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

// A fresh P-256 key and a certificate for it, signed by itself, valid for a day.
bool make_certificate(Key& key, Certificate& certificate) {
  key.reset(EVP_EC_gen("P-256"));
  certificate.reset(X509_new());
  if (!key || !certificate) return false;
  X509* x = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
  BN_free(number);
  if (!ok) return false;
  X509_NAME* name = X509_get_subject_name(x);
  return X509_set_version(x, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -60) &&
         X509_gmtime_adj(X509_getm_notAfter(x), 24 * 60 * 60) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("example-dtls"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key.get()) == 1 &&
         X509_sign(x, key.get(), EVP_sha256()) > 0;
}

Context make_context(bool server, EVP_PKEY* key, X509* certificate) {
  Context context(SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method()));
  if (!context) return context;
  SSL_CTX* c = context.get();
  if (SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) != 1) {
    context.reset();
  } else if (server) {
    if (SSL_CTX_use_certificate(c, certificate) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1) {
      context.reset();
    }
  } else {
    // The chain cannot verify, the certificate being its own issuer: the
    // check is that the server's is the one expected, after the handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  return context;
}

Connection make_connection(SSL_CTX* context, Side& side, bool server) {
  Connection ssl(SSL_new(context));
  BIO* bio = BIO_new(session_bio_method());
  if (!ssl || bio == nullptr) {
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, &side);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);
  // No path MTU to ask a socket for: the datagram bound of send_datagram.
  SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl.get(), peer::kMaxMessage);
  if (server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  return ssl;
}

}  // namespace

int main(int argc, char** argv) {
  if (peer::version() != KESTRUM_VERSION_STRING) {
    std::fprintf(stderr, "example-dtls: built for libkestrum-peer %s, running with %s\n",
                 KESTRUM_VERSION_STRING, std::string(peer::version()).c_str());
    return 1;
  }
  const auto relay = argc == 2 || argc == 3 ? peer::parse_endpoint(argv[1]) : std::nullopt;
  // The public address as an endpoint with any port, for its four bytes.
  const auto public_at =
      argc == 3 ? peer::parse_endpoint(std::string(argv[2]) + ":1")
                : std::optional(peer::Endpoint{.ip = {127, 0, 0, 1}, .port = 1});
  if (!relay || !public_at) {
    std::fprintf(stderr, "usage: example-dtls RELAY-IP:PORT [PUBLIC-IP]\n");
    return 2;
  }
  auto opened_client = peer::Session::open(*relay);
  auto opened_server = peer::Session::open(*relay);
  if (!std::holds_alternative<peer::Session>(opened_client) ||
      !std::holds_alternative<peer::Session>(opened_server)) {
    return fail("cannot open the sessions");
  }
  Side sides[2] = {{.session = std::get<peer::Session>(std::move(opened_client)), .peer = {},
                    .inbound = {}},
                   {.session = std::get<peer::Session>(std::move(opened_server)), .peer = {},
                    .inbound = {}}};
  Side& client = sides[0];
  Side& server = sides[1];
  const peer::Endpoint server_at{.ip = public_at->ip, .port = server.session.port()};

  Key key;
  Certificate certificate;
  if (!make_certificate(key, certificate)) return fail("cannot make the certificate");
  const Context client_context = make_context(false, key.get(), certificate.get());
  const Context server_context = make_context(true, key.get(), certificate.get());
  if (!client_context || !server_context) return fail("cannot set up DTLS");
  Connection client_ssl;
  Connection server_ssl;

  bool registered[2] = {false, false};
  bool asked = false;
  bool client_sent = false;
  bool server_sent = false;
  std::string client_got;
  std::string server_got;
  const auto deadline = peer::Clock::now() + 20s;
  while (client_got.empty() || server_got.empty()) {
    const peer::Clock::time_point now = peer::Clock::now();
    if (now >= deadline) return fail("no exchange within 20 seconds");
    for (int i = 0; i < 2; ++i) {
      Side& side = sides[i];
      if (const std::error_code error = side.session.process(now)) {
        std::fprintf(stderr, "example-dtls: receive: %s\n", error.message().c_str());
        return 1;
      }
      while (auto event = side.session.next_event()) {
        if (std::holds_alternative<peer::RelayAnswered>(*event)) {
          registered[i] = true;
        } else if (const auto* offer = std::get_if<peer::Offered>(&*event)) {
          // The client takes only the server; the server only the client's
          // introduction, which comes once the client has asked.
          if ((i == 0 && peer::describes(offer->introduction, server_at)) ||
              (i == 1 && asked && offer->peer.port == client.session.port())) {
            (void)side.session.accept(offer->introduction);
          }
        } else if (const auto* connected = std::get_if<peer::Connected>(&*event)) {
          if (!side.peer) {
            side.peer = connected->peer;
            std::printf("%s connected to %s\n", i == 0 ? "client" : "server",
                        peer::to_string(connected->peer).c_str());
          }
        } else if (const auto* datagram = std::get_if<peer::DatagramReceived>(&*event)) {
          if (datagram->peer == side.peer) side.inbound.push_back(datagram->data);
        } else if (const auto* gone = std::get_if<peer::Disconnected>(&*event)) {
          std::fprintf(stderr, "example-dtls: disconnected from %s\n",
                       peer::to_string(gone->peer).c_str());
          return 1;
        }
      }
    }
    if (registered[0] && registered[1] && !asked) {
      asked = true;
      if (client.session.connect(server_at)) return fail("cannot ask for the server");
    }
    if (client.peer && !client_ssl) {
      client_ssl = make_connection(client_context.get(), client, false);
      if (!client_ssl) return fail("cannot start the DTLS client");
    }
    if (server.peer && !server_ssl) {
      server_ssl = make_connection(server_context.get(), server, true);
      if (!server_ssl) return fail("cannot start the DTLS server");
    }

    // Each side as far as it gets with the datagrams it has.
    for (SSL* ssl : {client_ssl.get(), server_ssl.get()}) {
      if (ssl == nullptr) continue;
      const bool is_client = ssl == client_ssl.get();
      if (!SSL_is_init_finished(ssl)) {
        const int result = SSL_do_handshake(ssl);
        if (result != 1) {
          const int why = SSL_get_error(ssl, result);
          if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
            return fail(is_client ? "client handshake failed" : "server handshake failed");
          }
          DTLSv1_handle_timeout(ssl);  // resends a flight when its time has come
          continue;
        }
        std::printf("%s: %s handshake done, %s\n", is_client ? "client" : "server",
                    SSL_get_version(ssl), SSL_get_cipher_name(ssl));
        if (is_client) {
          X509* presented = SSL_get1_peer_certificate(ssl);
          const bool same = presented != nullptr && X509_cmp(presented, certificate.get()) == 0;
          X509_free(presented);
          if (!same) return fail("the server presented another certificate");
        }
      }
      bool& sent = is_client ? client_sent : server_sent;
      if (!sent) {
        const std::string text = is_client ? "hello from the client" : "hello from the server";
        if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) {
          return fail("cannot write");
        }
        sent = true;
      }
      char buffer[2048];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) {
        std::string& got = is_client ? client_got : server_got;
        got.assign(buffer, static_cast<std::size_t>(n));
        std::printf("%s received: %s\n", is_client ? "client" : "server", got.c_str());
      } else if (const int why = SSL_get_error(ssl, n);
                 why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        return fail("cannot read");
      }
    }
    std::fflush(stdout);

    // Until a datagram arrives, a session is due, or a DTLS timer runs out.
    peer::Clock::time_point next = std::min(
        {deadline, client.session.deadline(), server.session.deadline()});
    for (SSL* ssl : {client_ssl.get(), server_ssl.get()}) {
      timeval left{};
      if (ssl != nullptr && DTLSv1_get_timeout(ssl, &left) == 1) {
        next = std::min(next, peer::Clock::now() + std::chrono::seconds(left.tv_sec) +
                                  std::chrono::microseconds(left.tv_usec));
      }
    }
    if (!client.inbound.empty() || !server.inbound.empty()) next = peer::Clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - peer::Clock::now());
    pollfd ready[2] = {{.fd = client.session.fd(), .events = POLLIN, .revents = 0},
                       {.fd = server.session.fd(), .events = POLLIN, .revents = 0}};
    (void)::poll(ready, 2, static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
  }
  // Both said what they had to say: close the DTLS sessions, then the peers.
  SSL_shutdown(client_ssl.get());
  SSL_shutdown(server_ssl.get());
  (void)client.session.close(*client.peer);
  (void)server.session.close(*server.peer);
  return 0;
}
