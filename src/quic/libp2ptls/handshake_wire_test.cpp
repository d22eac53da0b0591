// What the TLS security transport puts on the wire and demands of a dialer: the dialer's
// ClientHello names the application protocol "libp2p" and no server name; a dialer that
// shows no certificate is refused by the listener.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <thread>

#include "p2p/core/transport/testing.h"
#include "p2p/transport/testing.h"
#include "quic/libp2ptls/transport.h"

namespace quic::libp2ptls {
namespace {

namespace cc = platform::concurrency;
using p2p::core::transport::RawConnPtr;
using platform::Bytes;

struct Host {
  Host() {
    auto [priv, pub] = *p2p::core::crypto::GenerateKeyPair(1, 0);  // Ed25519
    key = priv;
    id = *p2p::core::peer::IDFromPublicKey(*pub);
    tpt = *Transport::New(key);
  }
  p2p::core::crypto::PrivKeyPtr key;
  p2p::core::peer::ID id;
  std::shared_ptr<Transport> tpt;
};

// The extensions of a ClientHello record, by type; fails the test on a malformed hello.
std::map<uint16_t, Bytes> HelloExtensions(const Bytes& record) {
  std::map<uint16_t, Bytes> out;
  size_t at = 0;
  auto need = [&](size_t n) {
    if (at + n > record.size()) throw std::runtime_error("short ClientHello");
  };
  auto u8 = [&] {
    need(1);
    return size_t(record[at++]);
  };
  auto u16 = [&] {
    need(2);
    size_t v = size_t(record[at]) << 8 | record[at + 1];
    at += 2;
    return v;
  };
  need(5);
  EXPECT_EQ(record[0], 22);  // handshake record
  at = 5;
  EXPECT_EQ(u8(), 1u);  // ClientHello
  at += 3;              // its length
  at += 2 + 32;         // legacy version and random
  at += u8();           // session id
  at += u16();          // cipher suites
  at += u8();           // compression methods
  const size_t end = at + u16();
  while (at < end) {
    const uint16_t type = uint16_t(u16());
    const size_t len = u16();
    need(len);
    out[type] = Bytes(record.begin() + long(at), record.begin() + long(at + len));
    at += len;
  }
  return out;
}

TEST(TlsWire, DialerOffersLibp2pAndNoServerName) {
  Host server, client;
  auto [s, c] = p2p::transport::testing::RawPair();
  auto result = cc::Chan<bool>::Make(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(),
            [](std::shared_ptr<Transport> t, RawConnPtr raw, p2p::core::peer::ID p, cc::Chan<bool> out) -> cc::Task<void> {
              auto r = co_await t->AsyncSecureOutbound(cc::Context(), raw, p);
              out.TrySend(bool(r));
            }(client.tpt, c, server.id, result));
  auto head = p2p::core::transport::testing::ReadExactly(*s, 5);
  ASSERT_TRUE(head) << head.error().Text();
  const size_t len = size_t((*head)[3]) << 8 | (*head)[4];
  auto body = p2p::core::transport::testing::ReadExactly(*s, len);
  ASSERT_TRUE(body) << body.error().Text();
  Bytes record = *head;
  platform::Append(record, *body);
  const auto ext = HelloExtensions(record);
  EXPECT_FALSE(ext.contains(0)) << "server_name sent";
  ASSERT_TRUE(ext.contains(16)) << "no application protocol offered";
  // A list of one name: its length (7), the name's length (6), "libp2p".
  const Bytes alpn = {0, 7, 6, 'l', 'i', 'b', 'p', '2', 'p'};
  EXPECT_EQ(ext.at(16), alpn);
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(result.Recv().value);
}

// A GnuTLS client with no certificate of its own, over a raw connection.
struct BareClient {
  explicit BareClient(RawConnPtr c, const char* priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3") : conn(std::move(c)) {
    EXPECT_EQ(gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_TICKETS), 0);
    EXPECT_EQ(gnutls_priority_set_direct(s, priority, nullptr), 0);
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
    EXPECT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), 0);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
    EXPECT_EQ(gnutls_alpn_set_protocols(s, &alpn, 1, 0), 0);
    gnutls_transport_set_ptr(s, this);
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t p, const void* d, size_t n) -> ssize_t {
      auto* self = static_cast<BareClient*>(p);
      auto w = self->conn->Write(platform::ByteView(static_cast<const uint8_t*>(d), n));
      return w ? ssize_t(n) : -1;
    });
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void* d, size_t n) -> ssize_t {
      auto* self = static_cast<BareClient*>(p);
      auto r = self->conn->Read(std::span(static_cast<uint8_t*>(d), n));
      return r ? ssize_t(*r) : 0;
    });
  }
  ~BareClient() {
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
  }
  RawConnPtr conn;
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
};

TEST(TlsWire, ListenerRefusesADialerWithoutACertificate) {
  Host server;
  auto [s, c] = p2p::transport::testing::RawPair();
  int clientResult = 0;
  std::thread dialer([&, c = c] {
    BareClient client(c);
    // The server's certificate is not checked here: this client only lacks its own.
    do {
      clientResult = gnutls_handshake(client.s);
    } while (clientResult < 0 && !gnutls_error_is_fatal(clientResult));
    // In TLS 1.3 the client may finish before it hears the refusal: a read then fails.
    if (clientResult == GNUTLS_E_SUCCESS) {
      char b;
      clientResult = int(gnutls_record_recv(client.s, &b, 1));
    }
    (void)c->Close();
  });
  auto r = cc::BlockOn(server.tpt->AsyncSecureInbound(cc::Context(), s));
  // Closing our end also ends a client left waiting by a listener that wrongly accepted it.
  if (r) (void)(*r)->Close();
  (void)s->Close();
  dialer.join();
  ASSERT_FALSE(r) << "a dialer without a certificate was accepted";
  EXPECT_TRUE(r.error().Text().starts_with("tls: ")) << r.error().Text();
  EXPECT_LE(clientResult, 0);
}

// A dialer that offers only older versions of TLS is refused at the version: the listener
// speaks TLS 1.3 alone, and the dialer's handshake fails.
TEST(TlsWire, ListenerRefusesADialerWithoutTls13) {
  for (const char* versions : {"NORMAL:-VERS-ALL:+VERS-TLS1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1"}) {
    SCOPED_TRACE(versions);
    Host server;
    auto [s, c] = p2p::transport::testing::RawPair();
    int clientResult = 0;
    std::thread dialer([&, c = c] {
      BareClient client(c, versions);
      do {
        clientResult = gnutls_handshake(client.s);
      } while (clientResult < 0 && !gnutls_error_is_fatal(clientResult));
      (void)c->Close();
    });
    auto r = cc::BlockOn(server.tpt->AsyncSecureInbound(cc::Context(), s));
    if (r) (void)(*r)->Close();
    (void)s->Close();
    dialer.join();
    ASSERT_FALSE(r) << "a dialer without TLS 1.3 was accepted";
    // Refused at its hello, for its version (or the TLS 1.3 cipher suites that come with it),
    // before any certificate was asked for.
    const std::string failed = "tls: handshake failed: ";
    EXPECT_TRUE(r.error().Text() == failed + gnutls_strerror(GNUTLS_E_UNSUPPORTED_VERSION_PACKET) ||
                r.error().Text() == failed + gnutls_strerror(GNUTLS_E_NO_CIPHER_SUITES))
        << r.error().Text();
    EXPECT_LT(clientResult, 0);
  }
}

}  // namespace
}  // namespace quic::libp2ptls
