#include "engine/p2p/conn/secret_connection.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/sr25519/merlin.h"
#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/packet.h"
#include "platform/amino/amino.h"
#include "platform/crypto/hkdf.h"

namespace engine::p2p::conn {

using platform::Bytes;
using platform::Err;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kTranscriptName = "ZIDUDODARO_SECRET_CONNECTION_TRANSCRIPT_HASH";
constexpr const char* kLabelLower = "EPHEMERAL_LOWER_PUBLIC_KEY";
constexpr const char* kLabelUpper = "EPHEMERAL_UPPER_PUBLIC_KEY";
constexpr const char* kLabelDH = "DH_SECRET";
constexpr const char* kLabelMac = "SECRET_CONNECTION_MAC";
constexpr const char* kHkdfInfo = "ZIDUDODARO_SECRET_CONNECTION_KEY_AND_CHALLENGE_GEN";

}  // namespace

Result<void> incrNonce(std::array<uint8_t, aeadNonceSize>& nonce) {
  uint64_t counter = 0;
  for (int i = 7; i >= 0; --i) counter = (counter << 8) | nonce[4 + i];
  if (counter == UINT64_MAX) return Err("can't increase nonce without overflow");
  ++counter;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return {};
}

Result<DerivedSecrets> DeriveSecrets(const std::array<uint8_t, 32>& locEphPriv,
                                     const std::array<uint8_t, 32>& locEphPub,
                                     const std::array<uint8_t, 32>& remEphPub) {
  // Equal keys: the peer's counts as the lower one.
  bool locIsLeast = std::memcmp(locEphPub.data(), remEphPub.data(), 32) < 0;
  const auto& lo = locIsLeast ? locEphPub : remEphPub;
  const auto& hi = locIsLeast ? remEphPub : locEphPub;

  crypto::sr25519::Transcript t(kTranscriptName);
  t.AppendMessage(kLabelLower, lo);
  t.AppendMessage(kLabelUpper, hi);

  std::array<uint8_t, 32> dh{};
  // libsodium refuses a small-order point itself; the all-zero test below is the protocol's.
  if (crypto_scalarmult(dh.data(), locEphPriv.data(), remEphPub.data()) != 0 || sodium_is_zero(dh.data(), 32)) {
    sodium_memzero(dh.data(), dh.size());
    return Err("shared secret is all zeroes");
  }
  t.AppendMessage(kLabelDH, dh);

  auto okm = platform::crypto::HkdfSha256(dh, {}, platform::AsBytes(kHkdfInfo), 2 * aeadKeySize);
  sodium_memzero(dh.data(), dh.size());
  if (!okm) return std::unexpected(okm.error());
  DerivedSecrets s{};
  const uint8_t* first = okm->data();
  const uint8_t* second = okm->data() + aeadKeySize;
  std::copy_n(locIsLeast ? first : second, 32, s.recvKey.begin());
  std::copy_n(locIsLeast ? second : first, 32, s.sendKey.begin());
  sodium_memzero(okm->data(), okm->size());
  t.ChallengeBytes(kLabelMac, s.challenge);
  return s;
}

SecretConnection::SecretConnection(NetConnPtr conn, const std::array<uint8_t, 32>& recvKey,
                                   const std::array<uint8_t, 32>& sendKey)
    : conn_(std::move(conn)), recvKey_(recvKey), sendKey_(sendKey) {}

Result<std::shared_ptr<SecretConnection>> SecretConnection::Make(NetConnPtr conn, const crypto::PrivKey& locPrivKey) {
  crypto::cryptoamino::InitCodecs();
  auto locPubKey = locPrivKey.PubKey();

  std::array<uint8_t, 32> ephPriv{}, ephPub{};
  randombytes_buf(ephPriv.data(), ephPriv.size());
  if (crypto_scalarmult_base(ephPub.data(), ephPriv.data()) != 0) {
    throw platform::Panic("Could not generate ephemeral key-pair");
  }

  // Ephemeral keys, in the clear.
  std::array<uint8_t, 32> remEphPub{};
  auto ephOut = Cdc().MarshalBinaryLengthPrefixed(ephPub);
  if (!ephOut) return std::unexpected(ephOut.error());
  auto ex = ExchangeRecords(*conn, *ephOut, [&]() -> Result<void> {
    StreamRecordReader r{*conn};
    auto body = ReadLengthPrefixed(r, maxHandshakeRecordSize);
    if (!body) return std::unexpected(body.error());
    return Cdc().UnmarshalBinaryBare(*body, remEphPub);
  });
  if (!ex) {
    sodium_memzero(ephPriv.data(), ephPriv.size());
    conn->Close();
    return std::unexpected(ex.error());
  }

  auto secrets = DeriveSecrets(ephPriv, ephPub, remEphPub);
  sodium_memzero(ephPriv.data(), ephPriv.size());
  if (!secrets) {
    conn->Close();
    return std::unexpected(secrets.error());
  }
  auto sc = std::make_shared<SecretConnection>(conn, secrets->recvKey, secrets->sendKey);
  sodium_memzero(secrets->recvKey.data(), 32);
  sodium_memzero(secrets->sendKey.data(), 32);

  auto sig = locPrivKey.Sign(secrets->challenge);
  if (!sig) {
    conn->Close();
    return std::unexpected(sig.error());
  }

  // Authentication records, inside the frames.
  authSigMessage ours{locPubKey, *sig};
  auto authOut = Cdc().MarshalBinaryLengthPrefixed(ours);
  if (!authOut) {
    conn->Close();
    return std::unexpected(authOut.error());
  }
  authSigMessage theirs;
  ex = ExchangeRecords(*sc, *authOut, [&]() -> Result<void> {
    StreamRecordReader r{*sc};
    auto body = ReadLengthPrefixed(r, maxHandshakeRecordSize);
    if (!body) return std::unexpected(body.error());
    return Cdc().UnmarshalBinaryBare(*body, theirs);
  });
  if (!ex) {
    conn->Close();
    return std::unexpected(ex.error());
  }

  const auto* remEd = dynamic_cast<const crypto::ed25519::PubKeyEd25519*>(theirs.Key.get());
  if (!remEd) {
    std::string kind = "<nil>";
    if (theirs.Key) {
      const auto* info = Cdc().LookupType(typeid(*theirs.Key));
      kind = info ? info->name : typeid(*theirs.Key).name();
    }
    conn->Close();
    return Err("expected ed25519 pubkey, got " + kind);
  }
  if (!remEd->VerifyBytes(secrets->challenge, theirs.Sig)) {
    conn->Close();
    return Err("challenge verification failed");
  }
  sc->remPubKey_ = theirs.Key;
  return sc;
}

Result<size_t> SecretConnection::Read(uint8_t* buf, size_t n) {
  std::lock_guard<std::mutex> lock(recvMtx_);
  if (recvPos_ < recvEnd_) {
    size_t k = std::min(n, recvEnd_ - recvPos_);
    std::memcpy(buf, recvFrame_.data() + recvPos_, k);
    recvPos_ += k;
    return k;
  }
  if (recvBroken_) return Err("failed to decrypt SecretConnection");
  if (auto r = ReadFull(*conn_, recvSealed_.data(), recvSealed_.size()); !r) return std::unexpected(r.error());
  unsigned long long plainLen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(recvFrame_.data(), &plainLen, nullptr, recvSealed_.data(),
                                                recvSealed_.size(), nullptr, 0, recvNonce_.data(),
                                                recvKey_.data()) != 0 ||
      plainLen != totalFrameSize) {
    recvBroken_ = true;
    return Err("failed to decrypt SecretConnection");
  }
  if (auto r = incrNonce(recvNonce_); !r) {
    recvBroken_ = true;
    return std::unexpected(r.error());
  }
  uint32_t chunkLength = uint32_t(recvFrame_[0]) | uint32_t(recvFrame_[1]) << 8 | uint32_t(recvFrame_[2]) << 16 |
                         uint32_t(recvFrame_[3]) << 24;
  if (chunkLength > dataMaxSize) {
    recvBroken_ = true;
    return Err("chunkLength is greater than dataMaxSize");
  }
  size_t k = std::min<size_t>(n, chunkLength);
  std::memcpy(buf, recvFrame_.data() + dataLenSize, k);
  recvPos_ = dataLenSize + k;
  recvEnd_ = dataLenSize + chunkLength;
  return k;
}

Result<void> SecretConnection::Write(platform::ByteView data) {
  std::lock_guard<std::mutex> lock(sendMtx_);
  if (data.empty()) return {};
  if (sendBroken_) return Err("can't increase nonce without overflow");
  // Frames are sealed into one buffer and written together, up to 64 frames per system call;
  // the bytes on the wire are the same as frame by frame.
  constexpr size_t kFramesPerWrite = 64;
  std::array<uint8_t, totalFrameSize> frame{};
  size_t off = 0;
  while (off < data.size()) {
    size_t frames = std::min(kFramesPerWrite, (data.size() - off + dataMaxSize - 1) / dataMaxSize);
    sendBuf_.resize(frames * sealedFrameSize);
    for (size_t f = 0; f < frames; ++f) {
      size_t chunk = std::min(dataMaxSize, data.size() - off);
      frame[0] = static_cast<uint8_t>(chunk);
      frame[1] = static_cast<uint8_t>(chunk >> 8);
      frame[2] = frame[3] = 0;
      std::memcpy(frame.data() + dataLenSize, data.data() + off, chunk);
      std::memset(frame.data() + dataLenSize + chunk, 0, dataMaxSize - chunk);
      crypto_aead_chacha20poly1305_ietf_encrypt(sendBuf_.data() + f * sealedFrameSize, nullptr, frame.data(),
                                                frame.size(), nullptr, 0, nullptr, sendNonce_.data(),
                                                sendKey_.data());
      if (auto r = incrNonce(sendNonce_); !r) {
        sendBroken_ = true;
        sendBuf_.resize(f * sealedFrameSize);
        if (!sendBuf_.empty()) {
          if (auto w = conn_->Write(sendBuf_); !w) return w;
        }
        return r;
      }
      off += chunk;
    }
    if (auto w = conn_->Write(sendBuf_); !w) return w;
  }
  sodium_memzero(frame.data(), frame.size());
  return {};
}

}  // namespace engine::p2p::conn
