#include "quic/internal/handshake/crypto_setup.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace quic::handshake {
namespace {

namespace crypto = p2p::core::crypto;
namespace peer = p2p::core::peer;

crypto::PrivKeyPtr newKey(int type) {
  auto kp = crypto::GenerateKeyPair(type, 2048);
  EXPECT_TRUE(kp.has_value());
  return kp->first;
}

struct Runner : handshakeRunner {
  std::vector<Bytes> params;
  int completed = 0;
  std::vector<Error> errors;
  std::vector<EncryptionLevel> dropped;
  void OnReceivedParams(ByteView p) override { params.emplace_back(p.begin(), p.end()); }
  void OnHandshakeComplete() override { ++completed; }
  void OnError(const Error& e) override { errors.push_back(e); }
  void DropKeys(EncryptionLevel l) override { dropped.push_back(l); }
};

// One endpoint: its crypto streams, the manager that feeds the driver, and the driver.
struct Side {
  Runner runner;
  congestion::RTTStats rtt;
  std::unique_ptr<cryptoStreamImpl> initial = newCryptoStream(), hs = newCryptoStream(),
                                    oneRTT = newCryptoStream();
  std::unique_ptr<cryptoSetup> cs;
  std::unique_ptr<cryptoStreamManager> mgr;
  std::vector<Error> streamErrors;

  Side(Perspective p, const TLSConfig& conf, const ConnectionID& connID) {
    TransportParameters tp;
    tp.InitialMaxData = 1 << 20;
    tp.MaxBidiStreamNum = p == PerspectiveServer ? 1000 : 0;
    tp.MaxAckDelay = std::chrono::milliseconds(25);
    tp.AckDelayExponent = 3;
    tp.IdleTimeout = std::chrono::seconds(30);
    tp.ActiveConnectionIDLimit = 4;
    auto r = p == PerspectiveClient
                 ? NewCryptoSetupClient(initial.get(), hs.get(), oneRTT.get(), connID, "127.0.0.1:1",
                                        tp, &runner, conf, &rtt, nullptr)
                 : NewCryptoSetupServer(initial.get(), hs.get(), oneRTT.get(), connID, "127.0.0.1:2",
                                        tp, &runner, conf, &rtt, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    cs = std::move(*r);
    mgr = std::make_unique<cryptoStreamManager>(cs.get(), initial.get(), hs.get(), oneRTT.get());
  }
  // Moves everything this side wrote into `peer`; true when anything moved.
  bool sendTo(Side& peer) {
    bool moved = false;
    for (auto [str, level] : {std::pair{initial.get(), EncryptionInitial},
                              std::pair{hs.get(), EncryptionHandshake}}) {
      while (str->HasData()) {
        auto f = str->PopCryptoFrame(1200);
        moved = true;
        auto r = peer.mgr->HandleCryptoFrame(*f, level);
        if (!r) peer.streamErrors.push_back(r.error());
      }
    }
    return moved;
  }
  uint64_t errorCode() const {
    return runner.errors.empty() ? 0 : runner.errors.front().Quic()->ErrorCode_;
  }
};

struct Pair {
  ConnectionID connID = protocol::GenerateConnectionIDForInitial();
  crypto::PrivKeyPtr clientKey, serverKey;
  TLSConfig clientConf, serverConf;

  Pair(int clientType, int serverType) : clientKey(newKey(clientType)), serverKey(newKey(serverType)) {
    clientConf.identity = *libp2ptls::NewIdentity(clientKey);
    serverConf.identity = *libp2ptls::NewIdentity(serverKey);
    clientConf.expectedPeer = *peer::IDFromPrivateKey(*serverKey);
  }
  std::unique_ptr<Side> client, server;
  void start() {
    client = std::make_unique<Side>(PerspectiveClient, clientConf, connID);
    server = std::make_unique<Side>(PerspectiveServer, serverConf, connID);
    client->cs->RunHandshake();
    server->cs->RunHandshake();
  }
  void run() {
    start();
    for (int i = 0; i < 20; ++i) {
      bool a = client->sendTo(*server);
      bool b = server->sendTo(*client);
      if (!a && !b) break;
    }
  }
};

// The 1-RTT keys of both sides agree: a packet sealed by one opens at the other.
void expect1RTTWorks(Side& from, Side& to) {
  auto sealer = from.cs->Get1RTTSealer();
  auto opener = to.cs->Get1RTTOpener();
  ASSERT_TRUE(sealer && opener);
  Bytes header = {0x40, 1, 2, 3}, payload(100, 0x5a), sealed, opened;
  (*sealer)->Seal(sealed, payload, 7, header);
  ASSERT_TRUE((*opener)->Open(opened, sealed, std::chrono::steady_clock::now(), 7, KeyPhaseZero, header));
  EXPECT_EQ(opened, payload);
}

TEST(CryptoSetup, HandshakesWithEveryHostKeyKind) {
  for (int type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    Pair p(type, type);
    p.run();
    ASSERT_TRUE(p.client->runner.errors.empty()) << p.client->runner.errors[0].Text();
    ASSERT_TRUE(p.server->runner.errors.empty()) << p.server->runner.errors[0].Text();
    EXPECT_TRUE(p.client->streamErrors.empty());
    EXPECT_TRUE(p.server->streamErrors.empty());
    EXPECT_EQ(p.client->runner.completed, 1);
    EXPECT_EQ(p.server->runner.completed, 1);
    // Each side got the other's parameters once, and they decode.
    ASSERT_EQ(p.client->runner.params.size(), 1u);
    ASSERT_EQ(p.server->runner.params.size(), 1u);
    TransportParameters fromServer;
    ASSERT_TRUE(fromServer.Unmarshal(p.client->runner.params[0], PerspectiveServer));
    EXPECT_EQ(fromServer.MaxBidiStreamNum, 1000);
    auto cst = p.client->cs->ConnectionState_();
    auto sst = p.server->cs->ConnectionState_();
    EXPECT_EQ(cst.Version, 0x0304);
    EXPECT_EQ(cst.NegotiatedProtocol, "libp2p");
    EXPECT_EQ(sst.NegotiatedProtocol, "libp2p");
    EXPECT_TRUE(cst.ServerName.empty());
    ASSERT_TRUE(cst.PeerPublicKey && sst.PeerPublicKey);
    EXPECT_TRUE(cst.PeerPublicKey->Equals(*p.serverKey->GetPublic()));
    EXPECT_TRUE(sst.PeerPublicKey->Equals(*p.clientKey->GetPublic()));
    expect1RTTWorks(*p.client, *p.server);
    expect1RTTWorks(*p.server, *p.client);
    // No session ticket was issued.
    EXPECT_FALSE(p.server->oneRTT->HasData());
  }
}

TEST(CryptoSetup, SuiteAndHelloRetryRequest) {
  {
    Pair p(1, 1);
    p.serverConf.CipherSuites = {0x1303};
    p.run();
    ASSERT_TRUE(p.client->runner.errors.empty()) << p.client->runner.errors[0].Text();
    EXPECT_EQ(p.client->cs->ConnectionState_().CipherSuite, 0x1303);
    expect1RTTWorks(*p.client, *p.server);
  }
  {
    Pair p(1, 1);
    // The client's key shares cover its first curves only; the server takes none of them.
    p.clientConf.CurvePreferences = {"GROUP-X25519", "GROUP-SECP256R1", "GROUP-SECP384R1"};
    p.serverConf.CurvePreferences = {"GROUP-SECP384R1"};
    p.start();
    // ClientHello -> HelloRetryRequest: the server's level is not done, nor the client's.
    ASSERT_TRUE(p.client->sendTo(*p.server));
    EXPECT_FALSE(p.server->cs->GetHandshakeSealer().has_value());
    ASSERT_TRUE(p.server->sendTo(*p.client));
    EXPECT_EQ(p.client->cs->GetHandshakeSealer().error(), ErrKeysNotYetAvailable());
    for (int i = 0; i < 20; ++i) {
      if (!p.client->sendTo(*p.server) && !p.server->sendTo(*p.client)) break;
    }
    ASSERT_TRUE(p.client->runner.errors.empty()) << p.client->runner.errors[0].Text();
    ASSERT_TRUE(p.server->runner.errors.empty()) << p.server->runner.errors[0].Text();
    EXPECT_EQ(p.client->runner.completed, 1);
    EXPECT_EQ(p.server->runner.completed, 1);
    expect1RTTWorks(*p.client, *p.server);
  }
}

TEST(CryptoSetup, KeysAreHandedOutAndDroppedPerLevel) {
  Pair p(1, 1);
  p.start();
  EXPECT_EQ(p.client->cs->GetHandshakeSealer().error(), ErrKeysNotYetAvailable());
  EXPECT_EQ(p.client->cs->Get1RTTSealer().error(), ErrKeysNotYetAvailable());
  ASSERT_TRUE(p.client->sendTo(*p.server));  // ClientHello
  // The server can send 1-RTT data before the client's Finished, but not read it yet.
  EXPECT_TRUE(p.server->cs->Get1RTTSealer().has_value());
  EXPECT_EQ(p.server->cs->Get1RTTOpener().error(), ErrKeysNotYetAvailable());
  for (int i = 0; i < 20; ++i) {
    if (!p.server->sendTo(*p.client) && !p.client->sendTo(*p.server)) break;
  }
  ASSERT_EQ(p.server->runner.completed, 1);
  EXPECT_TRUE(p.server->cs->Get1RTTOpener().has_value());
  // Sealing the first Handshake packet drops the client's Initial keys.
  auto hs = p.client->cs->GetHandshakeSealer();
  ASSERT_TRUE(hs);
  Bytes out;
  (*hs)->Seal(out, Bytes(20, 1), 0, Bytes{0xc0});
  EXPECT_EQ(p.client->cs->GetInitialSealer().error(), ErrKeysDropped());
  EXPECT_EQ(p.client->cs->GetInitialOpener().error(), ErrKeysDropped());
  EXPECT_EQ(p.client->runner.dropped, std::vector<EncryptionLevel>{EncryptionInitial});
  // The first 1-RTT ACK drops the Handshake keys.
  p.client->cs->SetLargest1RTTAcked(0);
  EXPECT_EQ(p.client->cs->GetHandshakeSealer().error(), ErrKeysDropped());
  EXPECT_EQ(p.client->cs->GetHandshakeOpener().error(), ErrKeysDropped());
  EXPECT_EQ(p.client->runner.dropped.back(), EncryptionHandshake);
  p.client->cs->SetLargest1RTTAcked(1);
  EXPECT_EQ(p.client->runner.dropped.size(), 2u);
}

TEST(CryptoSetup, MessagesAtTheWrongLevelNeverReachTLS) {
  struct Case {
    Perspective side;
    Bytes msg;
    EncryptionLevel level;
    std::string text;
  };
  std::vector<Case> cases = {
      {PerspectiveServer, {1, 0, 0, 0}, EncryptionHandshake,
       "expected handshake message ClientHello to have encryption level Initial, has Handshake"},
      {PerspectiveClient, {20, 0, 0, 0}, EncryptionInitial,
       "expected handshake message Finished to have encryption level Handshake, has Initial"},
      {PerspectiveClient, {3, 0, 0, 0}, EncryptionInitial, "unexpected handshake message: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Pair p(1, 1);
    p.start();
    Side& s = c.side == PerspectiveServer ? *p.server : *p.client;
    EXPECT_FALSE(s.cs->HandleMessage(c.msg, c.level));
    ASSERT_EQ(s.runner.errors.size(), 1u);
    EXPECT_EQ(s.errorCode(), 0x10au);
    EXPECT_EQ(s.runner.errors[0].Quic()->ErrorMessage, c.text);
  }
}

TEST(CryptoSetup, RefusedPeersFailWithTheirAlert) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> setup;
    bool clientFails;  // else the server fails
    uint64_t code;
  };
  std::vector<Case> cases = {
      {"server of the wrong peer",
       [](Pair& p) { p.clientConf.expectedPeer = *peer::IDFromPrivateKey(*newKey(1)); }, true,
       0x100 + 42},
      {"server certificate without the signed key",
       [](Pair& p) {
         p.serverConf.identity.certificateDER =
             *libp2ptls::makeCertificate(p.serverConf.identity.privateKeyDER, {}, -3600, 3600);
       },
       true, 0x100 + 42},
      {"client certificate without the signed key",
       [](Pair& p) {
         p.clientConf.identity.certificateDER =
             *libp2ptls::makeCertificate(p.clientConf.identity.privateKeyDER, {}, -3600, 3600);
       },
       false, 0x100 + 42},
      {"client offers no ALPN", [](Pair& p) { p.clientConf.NextProtos.clear(); }, false,
       0x100 + 120},
      {"server selects none of the client's", [](Pair& p) { p.serverConf.NextProtos = {"h3"}; },
       false, 0x100 + 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(1, 1);
    c.setup(p);
    p.run();
    Side& failing = c.clientFails ? *p.client : *p.server;
    Side& other = c.clientFails ? *p.server : *p.client;
    ASSERT_FALSE(failing.runner.errors.empty());
    EXPECT_EQ(failing.errorCode(), c.code) << failing.runner.errors[0].Text();
    EXPECT_EQ(failing.runner.completed, 0);
    // The peer never completes against a side that failed before its Finished.
    if (c.clientFails) { EXPECT_EQ(other.runner.completed, 0); }
  }
}

TEST(CryptoSetup, ClientRefusesAServerWithoutALPN) {
  Pair p(1, 1);
  p.serverConf.NextProtos.clear();
  p.run();
  // A server that selects nothing: the client checks the selection itself.
  ASSERT_FALSE(p.client->runner.errors.empty());
  EXPECT_EQ(p.client->errorCode(), 0x100u + 120);
  EXPECT_EQ(p.client->runner.completed, 0);
}

TEST(CryptoSetup, CloseStopsTheHandshake) {
  Pair p(1, 1);
  p.start();
  p.client->cs->Close();
  ASSERT_TRUE(p.client->sendTo(*p.server));
  p.server->sendTo(*p.client);
  EXPECT_EQ(p.client->runner.completed, 0);
  EXPECT_TRUE(p.client->runner.errors.empty());
  EXPECT_TRUE(p.client->cs->GetInitialSealer().has_value());
}

TEST(CryptoSetup, ClientHelloWithoutTransportParametersReachesTheSessionEmpty) {
  // A bare GnuTLS client that offers ALPN "libp2p" but no 0xffa5 extension.
  Pair p(1, 1);
  p.start();
  gnutls_session_t c = nullptr;
  ASSERT_EQ(gnutls_init(&c, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA), 0);
  ASSERT_EQ(gnutls_priority_set_direct(c, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr), 0);
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_credentials_set(c, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
  ASSERT_EQ(gnutls_alpn_set_protocols(c, &alpn, 1, 0), 0);
  static Bytes hello;
  hello.clear();
  gnutls_handshake_set_read_function(c, [](gnutls_session_t, gnutls_record_encryption_level_t level,
                                           gnutls_handshake_description_t, const void* data,
                                           size_t len) -> int {
    if (level == GNUTLS_ENCRYPTION_LEVEL_INITIAL) {
      auto* b = static_cast<const uint8_t*>(data);
      hello.insert(hello.end(), b, b + len);
    }
    return 0;
  });
  gnutls_handshake_set_secret_function(
      c, [](gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*, size_t) { return 0; });
  gnutls_transport_set_pull_function(c, [](gnutls_transport_ptr_t, void*, size_t) -> ssize_t { return -1; });
  gnutls_transport_set_push_function(c, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t {
    return static_cast<ssize_t>(n);
  });
  gnutls_handshake(c);
  ASSERT_FALSE(hello.empty());
  wire::CryptoFrame f;
  f.Data = hello;
  ASSERT_TRUE(p.server->mgr->HandleCryptoFrame(f, EncryptionInitial));
  // The session decodes what it gets and refuses the empty parameters.
  ASSERT_EQ(p.server->runner.params.size(), 1u);
  EXPECT_TRUE(p.server->runner.params[0].empty());
  TransportParameters tp;
  auto r = tp.Unmarshal(p.server->runner.params[0], PerspectiveClient);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Quic(), nullptr);
  EXPECT_EQ(r.error().Quic()->ErrorCode_, qerr::TransportParameterError);
  gnutls_deinit(c);
  gnutls_certificate_free_credentials(cred);
}

TEST(CryptoSetup, SecretsNeverReachAKeyLogFile) {
  char path[] = "/tmp/quic-keylog-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // GnuTLS looks at SSLKEYLOGFILE when it first derives a secret: a fresh process sees it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SSLKEYLOGFILE", path, 1);
    Pair p(1, 1);
    p.run();
    _exit(p.client->runner.completed == 1 && p.server->runner.completed == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  unlink(path);
}

}  // namespace
}  // namespace quic::handshake
