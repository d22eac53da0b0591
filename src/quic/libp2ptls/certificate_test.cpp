#include "quic/libp2ptls/certificate.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <deque>

#include "quic/internal/handshake/transport_parameters.h"

namespace quic::libp2ptls {
namespace {

namespace crypto = p2p::core::crypto;
namespace peer = p2p::core::peer;

crypto::PrivKeyPtr newKey(int type) {
  auto kp = crypto::GenerateKeyPair(type, 2048);
  EXPECT_TRUE(kp.has_value());
  return kp->first;
}

TEST(Certificate, EveryKeyKindRoundTrips) {
  for (int type : {0, 1, 2, 3}) {
    auto key = newKey(type);
    auto id = NewIdentity(key);
    ASSERT_TRUE(id.has_value()) << type << ": " << id.error().Text();
    auto pub = PubKeyFromCertChain({id->certificateDER});
    ASSERT_TRUE(pub.has_value()) << type << ": " << pub.error().Text();
    EXPECT_TRUE((*pub)->Equals(*key->GetPublic())) << type;
    auto want = peer::IDFromPrivateKey(*key);
    ASSERT_TRUE(want.has_value());
    EXPECT_TRUE(VerifyPeer({id->certificateDER}, *want).has_value());
    auto other = peer::IDFromPrivateKey(*newKey(1));
    EXPECT_EQ(VerifyPeer({id->certificateDER}, *other).error().Text(),
              "libp2p TLS: the peer's key does not match the expected peer ID");
    EXPECT_TRUE(VerifyPeer({id->certificateDER}, peer::ID()).has_value());
  }
}

TEST(Certificate, RefusesMissingTamperedAndMismatchedExtensions) {
  auto key = newKey(1);
  auto id = *NewIdentity(key);
  auto other = *NewIdentity(newKey(1));
  auto pub = *crypto::MarshalPublicKey(*key->GetPublic());
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"no certificate", {}, "libp2p TLS: expected one certificate in the chain"});
  cases.push_back({"two certificates", {id.certificateDER, other.certificateDER},
                   "libp2p TLS: expected one certificate in the chain"});
  cases.push_back({"garbage", {Bytes{0x30, 0x03, 1, 2, 3}}, "libp2p TLS: the certificate does not parse"});
  cases.push_back({"no extension", {*makeCertificate(id.privateKeyDER, {}, -10, 3600)},
                   "libp2p TLS: the certificate has no libp2p key extension"});
  cases.push_back({"expired", {*makeCertificate(id.privateKeyDER, encodeSignedKey(pub, Bytes(64, 1)), -7200, -3600)},
                   "libp2p TLS: the certificate is not valid at this time"});
  cases.push_back({"malformed extension", {*makeCertificate(id.privateKeyDER, Bytes{0x30, 0x01, 0x04}, -10, 3600)},
                   "libp2p TLS: the libp2p key extension is malformed"});
  cases.push_back({"bad key", {*makeCertificate(id.privateKeyDER, encodeSignedKey(Bytes{1, 2, 3}, Bytes(64, 1)), -10, 3600)},
                   ""});
  cases.push_back({"signature by nobody", {*makeCertificate(id.privateKeyDER, encodeSignedKey(pub, Bytes(64, 1)), -10, 3600)},
                   "libp2p TLS: the extension's signature does not match the certificate key"});
  // The host key's valid signature over another certificate key: a mismatched extension.
  Bytes otherSig = *key->Sign([&] {
    Bytes d(kCertificatePrefix.begin(), kCertificatePrefix.end());
    d.push_back(0);
    return d;
  }());
  cases.push_back({"mismatched", {*makeCertificate(other.privateKeyDER, encodeSignedKey(pub, otherSig), -10, 3600)},
                   "libp2p TLS: the extension's signature does not match the certificate key"});
  for (const auto& c : cases) {
    auto r = PubKeyFromCertChain(c.chain);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
  // Any single flipped byte of a good certificate is refused.
  for (size_t i = 0; i < id.certificateDER.size(); i += 7) {
    Bytes t = id.certificateDER;
    t[i] ^= 0x01;
    EXPECT_FALSE(PubKeyFromCertChain({t}).has_value()) << i;
  }
}

// A QUIC-style TLS 1.3 endpoint over GnuTLS's QUIC hooks: handshake messages are exchanged in
// memory per encryption level, secrets are collected, transport parameters travel in 0xffa5.
struct Endpoint {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  std::deque<std::pair<gnutls_record_encryption_level_t, Bytes>> out;
  Bytes readSecret[4], writeSecret[4];
  Bytes peerParams, ownParams;
  peer::ID expected;
  crypto::PubKeyPtr verifiedKey;
  std::string verifyError;
  int alert = -1;

  static Endpoint* of(gnutls_session_t s) { return static_cast<Endpoint*>(gnutls_session_get_ptr(s)); }

  Endpoint(bool server, const Identity& id) {
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
    if (server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
    EXPECT_EQ(gnutls_init(&s, flags), 0);
    gnutls_session_set_ptr(s, this);
    EXPECT_EQ(gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr), 0);
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
    gnutls_datum_t c{const_cast<uint8_t*>(id.certificateDER.data()), static_cast<unsigned>(id.certificateDER.size())};
    gnutls_datum_t k{const_cast<uint8_t*>(id.privateKeyDER.data()), static_cast<unsigned>(id.privateKeyDER.size())};
    EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
    EXPECT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), 0);
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s, [](gnutls_session_t s) -> int {
      Endpoint* e = of(s);
      unsigned n = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
      std::vector<Bytes> chain;
      for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
      auto pub = VerifyPeer(chain, e->expected);
      if (!pub) {
        e->verifyError = pub.error().Text();
        return GNUTLS_E_CERTIFICATE_ERROR;
      }
      e->verifiedKey = *pub;
      return 0;
    });
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
    EXPECT_EQ(gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY), 0);
    gnutls_handshake_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t level,
                                             gnutls_handshake_description_t htype, const void* data,
                                             size_t len) -> int {
      // QUIC carries no ChangeCipherSpec: the compatibility message is dropped.
      if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
      auto* p = static_cast<const uint8_t*>(data);
      of(s)->out.emplace_back(level, Bytes(p, p + len));
      return 0;
    });
    gnutls_handshake_set_secret_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t level,
                                               const void* rd, const void* wr, size_t n) -> int {
      Endpoint* e = of(s);
      if (rd) e->readSecret[level].assign(static_cast<const uint8_t*>(rd), static_cast<const uint8_t*>(rd) + n);
      if (wr) e->writeSecret[level].assign(static_cast<const uint8_t*>(wr), static_cast<const uint8_t*>(wr) + n);
      return 0;
    });
    gnutls_alert_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t,
                                         gnutls_alert_level_t, gnutls_alert_description_t d) -> int {
      of(s)->alert = d;
      return 0;
    });
    handshake::TransportParameters tp;
    tp.InitialMaxData = 1 << 20;
    tp.MaxBidiStreamNum = 1000;
    tp.MaxAckDelay = std::chrono::milliseconds(26);
    tp.AckDelayExponent = 3;
    tp.IdleTimeout = std::chrono::seconds(30);
    tp.ActiveConnectionIDLimit = 4;
    ownParams = tp.Marshal();
    EXPECT_EQ(gnutls_session_ext_register(
                  s, "quic_transport_parameters", handshake::TransportParametersExtension, GNUTLS_EXT_TLS,
                  [](gnutls_session_t s, const unsigned char* data, size_t len) -> int {
                    of(s)->peerParams.assign(data, data + len);
                    return 0;
                  },
                  [](gnutls_session_t s, gnutls_buffer_t buf) -> int {
                    Endpoint* e = of(s);
                    return gnutls_buffer_append_data(buf, e->ownParams.data(), e->ownParams.size()) < 0 ? -1 : 1;
                  },
                  nullptr, nullptr, nullptr,
                  GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE),
              0);
    gnutls_transport_set_ptr(s, this);
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
      gnutls_transport_set_errno(static_cast<Endpoint*>(p)->s, EAGAIN);
      return -1;
    });
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t {
      return static_cast<ssize_t>(n);
    });
  }
  ~Endpoint() {
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
  }
  int result = GNUTLS_E_AGAIN;
  // Hands each queued message to the peer and lets the peer process it before the next one,
  // as a QUIC endpoint does when its packets of one level arrive before those of the next.
  void deliverTo(Endpoint& peer) {
    while (!out.empty()) {
      auto [level, data] = std::move(out.front());
      out.pop_front();
      int r = gnutls_handshake_write(peer.s, level, data.data(), data.size());
      if (r < 0) {
        peer.result = r;
        return;
      }
      if (peer.result != 0) peer.result = gnutls_handshake(peer.s);
    }
  }
};

// Runs both handshakes to completion or failure; returns {client result, server result}.
std::pair<int, int> runHandshake(Endpoint& c, Endpoint& s) {
  c.result = gnutls_handshake(c.s);
  for (int i = 0; i < 20 && (c.result != 0 || s.result != 0); ++i) {
    c.deliverTo(s);
    s.deliverTo(c);
    auto fatal = [](int r) { return r < 0 && gnutls_error_is_fatal(r); };
    if (fatal(c.result) || fatal(s.result)) break;
    if (c.out.empty() && s.out.empty()) break;
  }
  return {c.result, s.result};
}

TEST(Certificate, GnuTLSQuicHandshakeAcceptsTheCertificates) {
  for (int type : {1, 3}) {
    auto ck = newKey(type), sk = newKey(type);
    auto cid = *NewIdentity(ck), sid = *NewIdentity(sk);
    Endpoint client(false, cid), server(true, sid);
    client.expected = *peer::IDFromPrivateKey(*sk);
    auto [rc, rs] = runHandshake(client, server);
    ASSERT_EQ(rc, 0) << gnutls_strerror(rc) << " " << client.verifyError << server.verifyError;
    ASSERT_EQ(rs, 0) << gnutls_strerror(rs) << " " << server.verifyError;
    EXPECT_EQ(gnutls_protocol_get_version(client.s), GNUTLS_TLS1_3);
    gnutls_datum_t proto{};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(server.s, &proto), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(proto.data), proto.size), "libp2p");
    ASSERT_TRUE(client.verifiedKey && server.verifiedKey);
    EXPECT_TRUE(client.verifiedKey->Equals(*sk->GetPublic()));
    EXPECT_TRUE(server.verifiedKey->Equals(*ck->GetPublic()));
    // Both directions of both levels agree; transport parameters arrived and decode.
    for (int level : {GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE, GNUTLS_ENCRYPTION_LEVEL_APPLICATION}) {
      EXPECT_FALSE(client.writeSecret[level].empty());
      EXPECT_EQ(client.writeSecret[level], server.readSecret[level]);
      EXPECT_EQ(server.writeSecret[level], client.readSecret[level]);
    }
    handshake::TransportParameters fromServer, fromClient;
    EXPECT_TRUE(fromServer.Unmarshal(client.peerParams, protocol::PerspectiveServer));
    EXPECT_TRUE(fromClient.Unmarshal(server.peerParams, protocol::PerspectiveClient));
    EXPECT_EQ(fromServer.MaxBidiStreamNum, 1000);
  }
}

TEST(Certificate, GnuTLSHandshakeFailsForTheWrongPeer) {
  auto cid = *NewIdentity(newKey(1)), sid = *NewIdentity(newKey(1));
  Endpoint client(false, cid), server(true, sid);
  client.expected = *peer::IDFromPrivateKey(*newKey(1));  // somebody else
  auto [rc, rs] = runHandshake(client, server);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(client.verifyError, "libp2p TLS: the peer's key does not match the expected peer ID");
  EXPECT_FALSE(client.verifiedKey);
}

}  // namespace
}  // namespace quic::libp2ptls
