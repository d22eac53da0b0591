// The handshake driver of one connection: a TLS 1.3 handshake through GnuTLS's QUIC hooks,
// turned into QUIC keys and events. Complete handshake messages come in per encryption level
// (HandleMessage); GnuTLS's outgoing handshake bytes go into the crypto stream of their level;
// each traffic secret becomes the sealer or opener of its level at once; the Initial keys are
// dropped when the first Handshake packet is sealed (client) or opened (server), the Handshake
// keys when the first 1-RTT ACK is processed. The session hears of the peer's transport
// parameters (extension 0xffa5), dropped keys, completion and failure through its runner.
//
// What the handshake admits: TLS 1.3 only, suites 0x1301-0x1303, no compatibility
// ChangeCipherSpec, no SNI, ALPN "libp2p" required by both sides (the client checks the
// server's selection itself and fails with no_application_protocol), a client certificate
// required, every peer certificate checked by the libp2p TLS rules against the expected peer
// ID, no session tickets, no key log (SSLKEYLOGFILE is ignored). A failure is a crypto error:
// 0x100 + the TLS alert, with the library's text.
//
// Threads: there is no TLS thread. Every call, and so every GnuTLS call, runs on the session's
// task (its serial queue); a message's effects (written flights, installed keys, parameters)
// are complete when HandleMessage returns. Nothing here locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "quic/crypto_stream.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/transport_parameters.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/utils/log.h"
#include "quic/libp2ptls/certificate.h"

namespace quic::handshake {

// "CryptoSetup: keys at this encryption level not yet available".
const Error& ErrKeysNotYetAvailable();

// Handshake message types (the first byte of a TLS handshake message).
enum messageType : uint8_t {
  typeClientHello = 1,
  typeServerHello = 2,
  typeNewSessionTicket = 4,
  typeEncryptedExtensions = 8,
  typeCertificate = 11,
  typeCertificateRequest = 13,
  typeCertificateVerify = 15,
  typeFinished = 20,
};
std::string String(messageType t);
std::string cipherSuiteName(uint16_t id);

inline constexpr uint8_t alertUnexpectedMessage = 10;
inline constexpr uint8_t alertInternalError = 80;
inline constexpr uint8_t alertNoApplicationProtocol = 120;

// What the session supplies.
class handshakeRunner {
 public:
  virtual ~handshakeRunner() = default;
  virtual void OnReceivedParams(ByteView encoded) = 0;
  virtual void OnHandshakeComplete() = 0;
  virtual void OnError(const Error& err) = 0;
  virtual void DropKeys(EncryptionLevel level) = 0;
};

// The TLS settings of one endpoint.
struct TLSConfig {
  // Our libp2p TLS certificate and its key.
  libp2ptls::Identity identity;
  // Client: the peer ID the server must prove (empty: any peer). Servers accept any peer.
  p2p::core::peer::ID expectedPeer;
  // Client: the name the dial was made to (the dial's host text without its port when empty).
  // Never sent: libp2p peers are named by their keys, and a server must not see a name. It
  // only keys the address-validation tokens this client stores.
  std::string ServerName;
  std::vector<std::string> NextProtos = {"libp2p"};
  // Among 0x1301-0x1303, in order of preference; empty: all three.
  std::vector<uint16_t> CipherSuites;
  // GnuTLS group names ("GROUP-X25519", "GROUP-SECP256R1", ...), preferred first; empty:
  // the library's defaults.
  std::vector<std::string> CurvePreferences;
};

struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  bool NegotiatedProtocolIsMutual = false;
  std::string ServerName;
  std::vector<Bytes> PeerCertificates;
  // The libp2p key the peer's certificate proved.
  p2p::core::crypto::PubKeyPtr PeerPublicKey;
};

// The keys the packet packer seals with.
class sealingManager {
 public:
  virtual ~sealingManager() = default;
  virtual Result<LongHeaderSealer*> GetInitialSealer() = 0;
  virtual Result<LongHeaderSealer*> GetHandshakeSealer() = 0;
  virtual Result<updatableAEAD*> Get1RTTSealer() = 0;
};

// The keys the packet unpacker opens with.
class openingManager {
 public:
  virtual ~openingManager() = default;
  virtual Result<LongHeaderOpener*> GetInitialOpener() = 0;
  virtual Result<LongHeaderOpener*> GetHandshakeOpener() = 0;
  virtual Result<updatableAEAD*> Get1RTTOpener() = 0;
};

class cryptoSetup : public cryptoMessageHandler, public sealingManager, public openingManager {
 public:
  ~cryptoSetup() override;
  cryptoSetup(const cryptoSetup&) = delete;
  cryptoSetup& operator=(const cryptoSetup&) = delete;

  // Starts the handshake: the client writes its ClientHello (with our transport parameters)
  // into the Initial stream; the server waits for the client's. Failures go to the runner.
  void RunHandshake();
  // Hands one complete handshake message to TLS; true when it ends reception at `level`.
  bool HandleMessage(ByteView msg, EncryptionLevel level) override;

  Result<LongHeaderSealer*> GetInitialSealer() override;
  Result<LongHeaderSealer*> GetHandshakeSealer() override;
  Result<updatableAEAD*> Get1RTTSealer() override;
  Result<LongHeaderOpener*> GetInitialOpener() override;
  Result<LongHeaderOpener*> GetHandshakeOpener() override;
  Result<updatableAEAD*> Get1RTTOpener() override;

  // Every 1-RTT ACK: the first one drops the Handshake keys.
  void SetLargest1RTTAcked(PacketNumber pn);
  // New Initial keys (the client after a Retry).
  void ChangeConnectionID(const ConnectionID& id);
  ConnectionState ConnectionState_() const;
  // Ends the handshake; afterwards only the getters answer.
  void Close();

  // GnuTLS callbacks (cryptoSetup.cpp).
  struct Callbacks;

 private:
  friend Result<std::unique_ptr<cryptoSetup>> newCryptoSetup(
      cryptoStream*, cryptoStream*, cryptoStream*, const ConnectionID&, std::string,
      const TransportParameters&, handshakeRunner*, const TLSConfig&, const congestion::RTTStats*,
      std::shared_ptr<utils::Logger>, Perspective);
  cryptoSetup(cryptoStream* initialStream, cryptoStream* handshakeStream,
              cryptoStream* oneRTTStream, const ConnectionID& connID, std::string remoteAddr,
              const TransportParameters& tp, handshakeRunner* runner, const TLSConfig& conf,
              const congestion::RTTStats* rttStats, std::shared_ptr<utils::Logger> logger,
              Perspective perspective);
  Result<void> setUpSession();
  // Runs the handshake as far as the messages received allow; false after a failure.
  bool advance();
  void fail(uint8_t alert, const std::string& text);
  void failWith(int gnutlsError);
  void dropInitialKeys();
  bool checkALPN();
  void debug(const std::string& msg) const;

  struct Events {
    bool initialWrite = false;
    bool handshakeReadKey = false, handshakeWriteKey = false;
    bool oneRTTReadKey = false, oneRTTWriteKey = false;
    bool params = false;
  };

  struct Session;
  std::unique_ptr<Session> tls_;
  handshakeRunner* runner_;
  std::shared_ptr<utils::Logger> logger_;
  Perspective perspective_;
  TLSConfig conf_;
  std::string remoteAddr_;
  Bytes ourParams_;
  Events events_;
  bool paramsReceived_ = false;
  bool clientHelloWritten_ = false;
  bool handshakeDone_ = false;
  bool failed_ = false;
  bool closed_ = false;
  int pendingAlert_ = -1;
  std::string verifyError_;
  p2p::core::crypto::PubKeyPtr peerKey_;

  EncryptionLevel readEncLevel_ = EncryptionInitial;
  EncryptionLevel writeEncLevel_ = EncryptionInitial;
  cryptoStream* initialStream_;
  std::unique_ptr<LongHeaderOpener> initialOpener_;
  std::unique_ptr<LongHeaderSealer> initialSealer_;
  cryptoStream* handshakeStream_;
  std::unique_ptr<LongHeaderOpener> handshakeOpener_;
  std::unique_ptr<LongHeaderSealer> handshakeSealer_;
  cryptoStream* oneRTTStream_;
  updatableAEAD aead_;
  bool has1RTTSealer_ = false;
  bool has1RTTOpener_ = false;
};

Result<std::unique_ptr<cryptoSetup>> NewCryptoSetupClient(
    cryptoStream* initialStream, cryptoStream* handshakeStream, cryptoStream* oneRTTStream,
    const ConnectionID& connID, std::string remoteAddr, const TransportParameters& tp,
    handshakeRunner* runner, const TLSConfig& conf, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger);
Result<std::unique_ptr<cryptoSetup>> NewCryptoSetupServer(
    cryptoStream* initialStream, cryptoStream* handshakeStream, cryptoStream* oneRTTStream,
    const ConnectionID& connID, std::string remoteAddr, const TransportParameters& tp,
    handshakeRunner* runner, const TLSConfig& conf, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger);

}  // namespace quic::handshake
