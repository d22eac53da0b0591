#include "quic/internal/handshake/updatable_aead.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"

namespace quic::handshake {

using namespace std::chrono_literals;

const Error& ErrKeysDropped() {
  static const auto* e = new Error("CryptoSetup: keys were already dropped");
  return *e;
}

Result<uint64_t> parseKeyUpdateInterval(std::string_view s) {
  if (s.empty()) return protocol::KeyUpdateInterval;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size())
    return Fail(fmt::format("Cannot parse VELOX_KEY_UPDATE_INTERVAL: strconv.ParseUint: parsing \"{}\": value out of range", s));
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(fmt::format("Cannot parse VELOX_KEY_UPDATE_INTERVAL: strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  return n;
}

uint64_t KeyUpdateIntervalSetting() {
  static const uint64_t v = [] {
    const char* env = std::getenv("VELOX_KEY_UPDATE_INTERVAL");
    auto r = parseKeyUpdateInterval(env ? env : "");
    if (!r) throw platform::Panic(r.error().Text());
    return *r;
  }();
  return v;
}

updatableAEAD::updatableAEAD(const congestion::RTTStats* rtt, std::shared_ptr<utils::Logger> logger)
    : keyUpdateInterval_(KeyUpdateIntervalSetting()), rttStats_(rtt), logger_(std::move(logger)) {}

Bytes updatableAEAD::nextSecret(ByteView s) const {
  return HkdfExpandLabel(suite_.hash, s, "quic ku", suite_.HashLen());
}

void updatableAEAD::SetReadKey(const CipherSuite& suite, ByteView secret) {
  rcvAEAD_ = createAEAD(suite, secret);
  headerDecrypter_ = newHeaderProtector(suite, secret, false);
  if (!haveSuite_) {
    aeadOverhead_ = rcvAEAD_->Overhead();
    suite_ = suite;
    haveSuite_ = true;
  }
  nextRcvTrafficSecret_ = nextSecret(secret);
  nextRcvAEAD_ = createAEAD(suite, nextRcvTrafficSecret_);
}

void updatableAEAD::SetWriteKey(const CipherSuite& suite, ByteView secret) {
  sendAEAD_ = createAEAD(suite, secret);
  headerEncrypter_ = newHeaderProtector(suite, secret, false);
  if (!haveSuite_) {
    aeadOverhead_ = sendAEAD_->Overhead();
    suite_ = suite;
    haveSuite_ = true;
  }
  nextSendTrafficSecret_ = nextSecret(secret);
  nextSendAEAD_ = createAEAD(suite, nextSendTrafficSecret_);
}

void updatableAEAD::rollKeys(Time now) {
  keyPhase_++;
  firstRcvdWithCurrentKey_ = InvalidPacketNumber;
  firstSentWithCurrentKey_ = InvalidPacketNumber;
  numRcvdWithCurrentKey_ = 0;
  numSentWithCurrentKey_ = 0;
  prevRcvAEAD_ = std::move(rcvAEAD_);
  prevRcvAEADExpiry_ = now + 3 * rttStats_->PTO(true);
  rcvAEAD_ = std::move(nextRcvAEAD_);
  sendAEAD_ = std::move(nextSendAEAD_);
  nextRcvTrafficSecret_ = nextSecret(nextRcvTrafficSecret_);
  nextSendTrafficSecret_ = nextSecret(nextSendTrafficSecret_);
  nextRcvAEAD_ = createAEAD(suite_, nextRcvTrafficSecret_);
  nextSendAEAD_ = createAEAD(suite_, nextSendTrafficSecret_);
}

namespace {
void putNonce(std::array<uint8_t, 12>& buf, PacketNumber pn) {
  for (int i = 0; i < 8; ++i) buf[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pn) >> (56 - 8 * i));
}
}  // namespace

void updatableAEAD::Seal(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) {
  if (firstSentWithCurrentKey_ == InvalidPacketNumber) firstSentWithCurrentKey_ = pn;
  numSentWithCurrentKey_++;
  putNonce(nonceBuf_, pn);
  sendAEAD_->Seal(dst, nonceBuf_, src, ad);
}

Result<void> updatableAEAD::Open(Bytes& dst, ByteView src, Time rcvTime, PacketNumber pn,
                                 KeyPhaseBit kp, ByteView ad) {
  if (prevRcvAEAD_ && rcvTime > prevRcvAEADExpiry_) {
    prevRcvAEAD_.reset();
    prevRcvAEADExpiry_ = Time{};
  }
  putNonce(nonceBuf_, pn);
  if (kp == Bit(keyPhase_)) {
    if (auto r = rcvAEAD_->Open(dst, nonceBuf_, src, ad); !r) return Fail(ErrDecryptionFailed());
    numRcvdWithCurrentKey_++;
    if (firstRcvdWithCurrentKey_ == InvalidPacketNumber) firstRcvdWithCurrentKey_ = pn;
    return {};
  }
  if (firstRcvdWithCurrentKey_ == InvalidPacketNumber || pn < firstRcvdWithCurrentKey_) {
    if (keyPhase_ == 0) return Fail(qerr::Error(qerr::ProtocolViolation, "wrong initial keyphase"));
    if (!prevRcvAEAD_) return Fail(ErrKeysDropped());
    if (auto r = prevRcvAEAD_->Open(dst, nonceBuf_, src, ad); !r) return Fail(ErrDecryptionFailed());
    return {};
  }
  size_t before = dst.size();
  if (auto r = nextRcvAEAD_->Open(dst, nonceBuf_, src, ad); !r) return Fail(ErrDecryptionFailed());
  if (firstSentWithCurrentKey_ == InvalidPacketNumber) {
    dst.resize(before);
    return Fail(qerr::Error(qerr::ProtocolViolation, "keys updated too quickly"));
  }
  rollKeys(rcvTime);
  if (logger_ && logger_->Debug()) logger_->Debugf(fmt::format("Peer updated keys to {}", keyPhase_));
  firstRcvdWithCurrentKey_ = pn;
  return {};
}

bool updatableAEAD::shouldInitiateKeyUpdate() {
  if (firstSentWithCurrentKey_ == InvalidPacketNumber || largestAcked_ == InvalidPacketNumber ||
      largestAcked_ < firstSentWithCurrentKey_)
    return false;
  if (numRcvdWithCurrentKey_ >= keyUpdateInterval_) {
    if (logger_ && logger_->Debug())
      logger_->Debugf(fmt::format(
          "Received {} packets with current key phase. Initiating key update to the next key phase: {}",
          numRcvdWithCurrentKey_, keyPhase_ + 1));
    return true;
  }
  if (numSentWithCurrentKey_ >= keyUpdateInterval_) {
    if (logger_ && logger_->Debug())
      logger_->Debugf(fmt::format(
          "Sent {} packets with current key phase. Initiating key update to the next key phase: {}",
          numSentWithCurrentKey_, keyPhase_ + 1));
    return true;
  }
  return false;
}

KeyPhaseBit updatableAEAD::KeyPhase() {
  if (shouldInitiateKeyUpdate()) rollKeys(std::chrono::steady_clock::now());
  return Bit(keyPhase_);
}

void updatableAEAD::EncryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) {
  headerEncrypter_->EncryptHeader(s, f, pn);
}
void updatableAEAD::DecryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) {
  headerDecrypter_->DecryptHeader(s, f, pn);
}

}  // namespace quic::handshake
