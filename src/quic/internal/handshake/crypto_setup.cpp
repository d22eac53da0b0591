#include "quic/internal/handshake/crypto_setup.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>

namespace quic::handshake {

const Error& ErrKeysNotYetAvailable() {
  static const auto* e = new Error("CryptoSetup: keys at this encryption level not yet available");
  return *e;
}

std::string String(messageType t) {
  switch (t) {
    case typeClientHello: return "ClientHello";
    case typeServerHello: return "ServerHello";
    case typeNewSessionTicket: return "NewSessionTicket";
    case typeEncryptedExtensions: return "EncryptedExtensions";
    case typeCertificate: return "Certificate";
    case typeCertificateRequest: return "CertificateRequest";
    case typeCertificateVerify: return "CertificateVerify";
    case typeFinished: return "Finished";
    default: return fmt::format("unknown message type: {}", static_cast<int>(t));
  }
}

std::string cipherSuiteName(uint16_t id) {
  switch (id) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "unknown cipher suite";
  }
}

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "panic: %s\n", msg.c_str());
  std::abort();
}

// The level at which each message must arrive; Unspecified for unknown types.
EncryptionLevel requiredLevel(uint8_t t) {
  switch (t) {
    case typeClientHello:
    case typeServerHello: return EncryptionInitial;
    case typeNewSessionTicket: return Encryption1RTT;
    case typeEncryptedExtensions:
    case typeCertificate:
    case typeCertificateRequest:
    case typeCertificateVerify:
    case typeFinished: return EncryptionHandshake;
    default: return EncryptionUnspecified;
  }
}

gnutls_record_encryption_level_t toGnutls(EncryptionLevel l) {
  switch (l) {
    case EncryptionInitial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionHandshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    default: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
}

uint16_t suiteID(gnutls_session_t s) {
  switch (gnutls_cipher_get(s)) {
    case GNUTLS_CIPHER_AES_128_GCM: return 0x1301;
    case GNUTLS_CIPHER_AES_256_GCM: return 0x1302;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return 0x1303;
    default: return 0;
  }
}

const char* suitePriority(uint16_t id) {
  switch (id) {
    case 0x1301: return "+AES-128-GCM";
    case 0x1302: return "+AES-256-GCM";
    case 0x1303: return "+CHACHA20-POLY1305";
    default: return nullptr;
  }
}

}  // namespace

struct cryptoSetup::Session {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<gnutls_datum_t> alpn;
  ~Session() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

struct cryptoSetup::Callbacks {
  static cryptoSetup* of(gnutls_session_t s) {
    return static_cast<cryptoSetup*>(gnutls_session_get_ptr(s));
  }

  // Outgoing handshake bytes: into the crypto stream of their level.
  static int write(gnutls_session_t s, gnutls_record_encryption_level_t level,
                   gnutls_handshake_description_t htype, const void* data, size_t len) {
    // QUIC carries no ChangeCipherSpec (the compatibility mode is off anyway).
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    cryptoSetup* c = of(s);
    ByteView b(static_cast<const uint8_t*>(data), len);
    switch (level) {
      case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
        c->initialStream_->Write(b);
        if (c->perspective_ == PerspectiveClient && !c->clientHelloWritten_) {
          c->clientHelloWritten_ = true;
        } else {
          c->events_.initialWrite = true;
        }
        return 0;
      case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
        c->handshakeStream_->Write(b);
        return 0;
      case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
        c->oneRTTStream_->Write(b);
        return 0;
      default:
        fatal(fmt::format("unexpected write encryption level: {}", static_cast<int>(level)));
    }
  }

  static int secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd,
                    const void* wr, size_t n) {
    cryptoSetup* c = of(s);
    uint16_t id = suiteID(s);
    if (id == 0) return -1;
    CipherSuite suite = CipherSuiteByID(id);
    auto bytes = [n](const void* p) { return ByteView(static_cast<const uint8_t*>(p), n); };
    switch (level) {
      case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
        if (rd) {
          c->readEncLevel_ = EncryptionHandshake;
          c->handshakeOpener_ = newHandshakeOpener(
              createAEAD(suite, bytes(rd)), newHeaderProtector(suite, bytes(rd), true),
              [c] { c->dropInitialKeys(); }, c->perspective_);
          c->events_.handshakeReadKey = true;
          c->debug(fmt::format("Installed Handshake Read keys (using {})", cipherSuiteName(id)));
        }
        if (wr) {
          c->writeEncLevel_ = EncryptionHandshake;
          c->handshakeSealer_ = newHandshakeSealer(
              createAEAD(suite, bytes(wr)), newHeaderProtector(suite, bytes(wr), true),
              [c] { c->dropInitialKeys(); }, c->perspective_);
          c->events_.handshakeWriteKey = true;
          c->debug(fmt::format("Installed Handshake Write keys (using {})", cipherSuiteName(id)));
        }
        return 0;
      case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
        if (rd) {
          c->readEncLevel_ = Encryption1RTT;
          c->aead_.SetReadKey(suite, bytes(rd));
          c->has1RTTOpener_ = true;
          c->events_.oneRTTReadKey = true;
          c->debug(fmt::format("Installed 1-RTT Read keys (using {})", cipherSuiteName(id)));
        }
        if (wr) {
          c->writeEncLevel_ = Encryption1RTT;
          c->aead_.SetWriteKey(suite, bytes(wr));
          c->has1RTTSealer_ = true;
          c->events_.oneRTTWriteKey = true;
          c->debug(fmt::format("Installed 1-RTT Write keys (using {})", cipherSuiteName(id)));
        }
        return 0;
      default:
        // There are no 0-RTT keys.
        fatal(rd ? "unexpected read encryption level" : "unexpected write encryption level");
    }
  }

  static int alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) {
    of(s)->pendingAlert_ = desc;
    return 0;
  }

  static int verify(gnutls_session_t s) {
    cryptoSetup* c = of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    std::vector<Bytes> chain;
    for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    auto pub = libp2ptls::VerifyPeer(chain, c->conf_.expectedPeer);
    if (!pub) {
      c->verifyError_ = pub.error().Text();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    c->peerKey_ = *pub;
    return 0;
  }

  // Transport parameters: the client's in its ClientHello, the server's in EncryptedExtensions.
  static int recvParams(gnutls_session_t s, const unsigned char* data, size_t len) {
    cryptoSetup* c = of(s);
    if (c->paramsReceived_) return 0;
    c->paramsReceived_ = true;
    c->events_.params = true;
    c->runner_->OnReceivedParams(ByteView(data, len));
    return 0;
  }
  static int sendParams(gnutls_session_t s, gnutls_buffer_t buf) {
    cryptoSetup* c = of(s);
    if (gnutls_buffer_append_data(buf, c->ourParams_.data(), c->ourParams_.size()) < 0) return -1;
    return static_cast<int>(c->ourParams_.size());
  }

  // Secrets never leave the process: this replaces the library's SSLKEYLOGFILE writer.
  static int noKeyLog(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }
};

cryptoSetup::cryptoSetup(cryptoStream* initialStream, cryptoStream* handshakeStream,
                         cryptoStream* oneRTTStream, const ConnectionID& connID,
                         std::string remoteAddr, const TransportParameters& tp,
                         handshakeRunner* runner, const TLSConfig& conf,
                         const congestion::RTTStats* rttStats,
                         std::shared_ptr<utils::Logger> logger, Perspective perspective)
    : tls_(std::make_unique<Session>()),
      runner_(runner),
      logger_(logger),
      perspective_(perspective),
      conf_(conf),
      remoteAddr_(std::move(remoteAddr)),
      ourParams_(tp.Marshal()),
      initialStream_(initialStream),
      handshakeStream_(handshakeStream),
      oneRTTStream_(oneRTTStream),
      aead_(rttStats, logger) {
  std::tie(initialSealer_, initialOpener_) = NewInitialAEAD(connID, perspective);
}

cryptoSetup::~cryptoSetup() = default;

Result<void> cryptoSetup::setUpSession() {
  bool server = perspective_ == PerspectiveServer;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS |
                   GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET;
  gnutls_session_t s;
  if (gnutls_init(&s, flags) < 0) return Fail("tls: cannot create a session");
  tls_->s = s;
  gnutls_session_set_ptr(s, this);

  // TLS 1.3 only, its three QUIC suites, no compatibility mode.
  std::string prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  std::vector<uint16_t> suites = conf_.CipherSuites;
  if (suites.empty()) suites = {0x1301, 0x1302, 0x1303};
  for (uint16_t id : suites) {
    const char* p = suitePriority(id);
    if (!p) return Fail(fmt::format("tls: unsupported cipher suite 0x{:04x}", id));
    prio += ":";
    prio += p;
  }
  if (!conf_.CurvePreferences.empty()) {
    prio += ":-GROUP-ALL";
    for (const auto& g : conf_.CurvePreferences) prio += ":+" + g;
  }
  prio += ":%DISABLE_TLS13_COMPAT_MODE";
  if (gnutls_priority_set_direct(s, prio.c_str(), nullptr) < 0) {
    return Fail("tls: invalid priority settings");
  }

  if (gnutls_certificate_allocate_credentials(&tls_->cred) < 0) {
    return Fail("tls: cannot allocate credentials");
  }
  const auto& id = conf_.identity;
  gnutls_datum_t c{const_cast<uint8_t*>(id.certificateDER.data()),
                   static_cast<unsigned>(id.certificateDER.size())};
  gnutls_datum_t k{const_cast<uint8_t*>(id.privateKeyDER.data()),
                   static_cast<unsigned>(id.privateKeyDER.size())};
  if (gnutls_certificate_set_x509_key_mem2(tls_->cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0) < 0) {
    return Fail("tls: cannot load the certificate");
  }
  if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls_->cred) < 0) {
    return Fail("tls: cannot set the credentials");
  }
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, &Callbacks::verify);

  for (const auto& p : conf_.NextProtos) {
    tls_->alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                          static_cast<unsigned>(p.size())});
  }
  if (!tls_->alpn.empty() &&
      gnutls_alpn_set_protocols(s, tls_->alpn.data(), static_cast<unsigned>(tls_->alpn.size()),
                                GNUTLS_ALPN_MANDATORY) < 0) {
    return Fail("tls: cannot set the application protocols");
  }

  gnutls_handshake_set_read_function(s, &Callbacks::write);
  gnutls_handshake_set_secret_function(s, &Callbacks::secret);
  gnutls_alert_set_read_function(s, &Callbacks::alert);
  gnutls_session_set_keylog_function(s, &Callbacks::noKeyLog);
  if (gnutls_session_ext_register(s, "quic_transport_parameters", TransportParametersExtension,
                                  GNUTLS_EXT_TLS, &Callbacks::recvParams, &Callbacks::sendParams,
                                  nullptr, nullptr, nullptr,
                                  GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO |
                                      GNUTLS_EXT_FLAG_EE) < 0) {
    return Fail("tls: cannot register the transport parameters extension");
  }
  // Records never travel: the QUIC hooks carry every handshake byte.
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
    gnutls_transport_set_errno(static_cast<cryptoSetup*>(p)->tls_->s, EAGAIN);
    return -1;
  });
  gnutls_transport_set_push_function(
      s, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); });
  return {};
}

Result<std::unique_ptr<cryptoSetup>> newCryptoSetup(
    cryptoStream* initialStream, cryptoStream* handshakeStream, cryptoStream* oneRTTStream,
    const ConnectionID& connID, std::string remoteAddr, const TransportParameters& tp,
    handshakeRunner* runner, const TLSConfig& conf, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger, Perspective perspective) {
  std::unique_ptr<cryptoSetup> c(new cryptoSetup(initialStream, handshakeStream, oneRTTStream,
                                                 connID, std::move(remoteAddr), tp, runner, conf,
                                                 rttStats, std::move(logger), perspective));
  if (auto r = c->setUpSession(); !r) return Fail(r.error());
  return c;
}

Result<std::unique_ptr<cryptoSetup>> NewCryptoSetupClient(
    cryptoStream* initialStream, cryptoStream* handshakeStream, cryptoStream* oneRTTStream,
    const ConnectionID& connID, std::string remoteAddr, const TransportParameters& tp,
    handshakeRunner* runner, const TLSConfig& conf, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger) {
  return newCryptoSetup(initialStream, handshakeStream, oneRTTStream, connID,
                        std::move(remoteAddr), tp, runner, conf, rttStats, std::move(logger),
                        PerspectiveClient);
}

Result<std::unique_ptr<cryptoSetup>> NewCryptoSetupServer(
    cryptoStream* initialStream, cryptoStream* handshakeStream, cryptoStream* oneRTTStream,
    const ConnectionID& connID, std::string remoteAddr, const TransportParameters& tp,
    handshakeRunner* runner, const TLSConfig& conf, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger) {
  return newCryptoSetup(initialStream, handshakeStream, oneRTTStream, connID,
                        std::move(remoteAddr), tp, runner, conf, rttStats, std::move(logger),
                        PerspectiveServer);
}

void cryptoSetup::debug(const std::string& msg) const {
  if (logger_ && logger_->Debug()) logger_->Debugf(msg);
}

void cryptoSetup::fail(uint8_t alert, const std::string& text) {
  if (failed_) return;
  failed_ = true;
  runner_->OnError(Error(qerr::CryptoError(alert, text)));
}

void cryptoSetup::failWith(int err) {
  int alert = pendingAlert_;
  if (alert < 0) {
    int level = 0;
    alert = gnutls_error_to_alert(err, &level);
  }
  if (alert < 0) alert = alertInternalError;
  if (!verifyError_.empty()) debug("peer certificate refused: " + verifyError_);
  fail(static_cast<uint8_t>(alert), gnutls_strerror(err));
}

void cryptoSetup::RunHandshake() {
  if (perspective_ == PerspectiveClient && !clientHelloWritten_ && !failed_ && !closed_) advance();
}

bool cryptoSetup::advance() {
  int r = gnutls_handshake(tls_->s);
  if (r == 0) {
    if (!checkALPN()) return false;
    if (!handshakeDone_) {
      handshakeDone_ = true;
      runner_->OnHandshakeComplete();
    }
    return true;
  }
  if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) return true;
  failWith(r);
  return false;
}

bool cryptoSetup::checkALPN() {
  // GnuTLS leaves it to the client to refuse a server that selected none of its protocols, and
  // to the server to refuse a client that offered none at all.
  gnutls_datum_t proto{};
  if (!conf_.NextProtos.empty()) {
    bool ok = gnutls_alpn_get_selected_protocol(tls_->s, &proto) == 0;
    std::string sel = ok ? std::string(reinterpret_cast<char*>(proto.data), proto.size) : "";
    bool offered = false;
    for (const auto& p : conf_.NextProtos) offered = offered || p == sel;
    if (!offered) {
      fail(alertNoApplicationProtocol, gnutls_strerror(GNUTLS_E_NO_APPLICATION_PROTOCOL));
      return false;
    }
  }
  return true;
}

bool cryptoSetup::HandleMessage(ByteView data, EncryptionLevel encLevel) {
  if (data.empty() || failed_ || closed_) return false;
  uint8_t msgType = data[0];
  debug(fmt::format("Received {} message ({} bytes, encryption level: {})",
                    String(static_cast<messageType>(msgType)), data.size(), protocol::String(encLevel)));
  EncryptionLevel expected = requiredLevel(msgType);
  if (expected == EncryptionUnspecified) {
    fail(alertUnexpectedMessage, fmt::format("unexpected handshake message: {}", static_cast<int>(msgType)));
    return false;
  }
  if (expected != encLevel) {
    fail(alertUnexpectedMessage,
         fmt::format("expected handshake message {} to have encryption level {}, has {}",
                     String(static_cast<messageType>(msgType)), protocol::String(expected),
                     protocol::String(encLevel)));
    return false;
  }
  events_ = Events{};
  int r = gnutls_handshake_write(tls_->s, toGnutls(encLevel), data.data(), data.size());
  if (r < 0) {
    failWith(r);
    return false;
  }
  if (encLevel == Encryption1RTT) return false;  // post-handshake: no tickets are kept
  if (!handshakeDone_ && !advance()) return false;

  bool done = false;
  if (perspective_ == PerspectiveServer) {
    if (msgType == typeClientHello) {
      if (events_.initialWrite && !events_.handshakeWriteKey) {
        debug("Sending HelloRetryRequest");
        return false;
      }
      if (!checkALPN()) return false;
      // A ClientHello without transport parameters still reaches the session, which refuses it.
      if (!paramsReceived_) {
        paramsReceived_ = true;
        runner_->OnReceivedParams({});
      }
      done = events_.handshakeReadKey && events_.handshakeWriteKey && events_.oneRTTWriteKey;
    } else if (msgType == typeFinished) {
      done = events_.oneRTTReadKey;
    }
  } else {
    if (msgType == typeServerHello) {
      if (events_.initialWrite) {
        debug("ServerHello is a HelloRetryRequest");
        return false;
      }
      done = events_.handshakeWriteKey && events_.handshakeReadKey;
    } else if (msgType == typeEncryptedExtensions) {
      if (!checkALPN()) return false;
      if (!paramsReceived_) {
        paramsReceived_ = true;
        runner_->OnReceivedParams({});
      }
    } else if (msgType == typeFinished) {
      done = events_.oneRTTReadKey && events_.oneRTTWriteKey;
    }
  }
  if (failed_) return false;
  if (done) debug(fmt::format("Done with encryption level {}.", protocol::String(encLevel)));
  return done;
}

void cryptoSetup::dropInitialKeys() {
  initialOpener_.reset();
  initialSealer_.reset();
  runner_->DropKeys(EncryptionInitial);
  debug("Dropping Initial keys.");
}

void cryptoSetup::SetLargest1RTTAcked(PacketNumber pn) {
  aead_.SetLargestAcked(pn);
  if (handshakeOpener_) {
    handshakeOpener_.reset();
    handshakeSealer_.reset();
    debug("Dropping Handshake keys.");
    runner_->DropKeys(EncryptionHandshake);
  }
}

void cryptoSetup::ChangeConnectionID(const ConnectionID& id) {
  std::tie(initialSealer_, initialOpener_) = NewInitialAEAD(id, perspective_);
}

Result<LongHeaderSealer*> cryptoSetup::GetInitialSealer() {
  if (!initialSealer_) return Fail(ErrKeysDropped());
  return initialSealer_.get();
}
Result<LongHeaderOpener*> cryptoSetup::GetInitialOpener() {
  if (!initialOpener_) return Fail(ErrKeysDropped());
  return initialOpener_.get();
}
Result<LongHeaderSealer*> cryptoSetup::GetHandshakeSealer() {
  if (handshakeSealer_) return handshakeSealer_.get();
  return Fail(initialSealer_ ? ErrKeysNotYetAvailable() : ErrKeysDropped());
}
Result<LongHeaderOpener*> cryptoSetup::GetHandshakeOpener() {
  if (handshakeOpener_) return handshakeOpener_.get();
  return Fail(initialOpener_ ? ErrKeysNotYetAvailable() : ErrKeysDropped());
}
Result<updatableAEAD*> cryptoSetup::Get1RTTSealer() {
  if (!has1RTTSealer_) return Fail(ErrKeysNotYetAvailable());
  return &aead_;
}
Result<updatableAEAD*> cryptoSetup::Get1RTTOpener() {
  if (!has1RTTOpener_) return Fail(ErrKeysNotYetAvailable());
  return &aead_;
}

ConnectionState cryptoSetup::ConnectionState_() const {
  ConnectionState st;
  gnutls_session_t s = tls_->s;
  st.Version = gnutls_protocol_get_version(s) == GNUTLS_TLS1_3 ? 0x0304 : 0;
  st.HandshakeComplete = handshakeDone_;
  st.CipherSuite = suiteID(s);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) == 0) {
    st.NegotiatedProtocol.assign(reinterpret_cast<char*>(proto.data), proto.size);
    st.NegotiatedProtocolIsMutual = true;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  for (unsigned i = 0; i < n; ++i) st.PeerCertificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  st.PeerPublicKey = peerKey_;
  return st;
}

void cryptoSetup::Close() { closed_ = true; }

}  // namespace quic::handshake
