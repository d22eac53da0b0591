#include "quic/internal/handshake/aead.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

#include "platform/error.h"

namespace quic::handshake {

const Error& ErrDecryptionFailed() {
  static const auto* e = new Error("decryption failed");
  return *e;
}

const std::array<uint8_t, 20> kInitialSalt = {0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb,
                                              0x5a, 0x11, 0xa7, 0xd2, 0x43, 0x2b, 0xb4,
                                              0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02};

CipherSuite CipherSuiteByID(uint16_t id) {
  switch (id) {
    case 0x1301: return {0x1301, 16, Hash::SHA256};
    case 0x1302: return {0x1302, 32, Hash::SHA384};
    case 0x1303: return {0x1303, 32, Hash::SHA256};
    default: throw platform::Panic(fmt::format("Invalid cipher suite id: {}", id));
  }
}

namespace {

const char* mdName(Hash h) { return h == Hash::SHA256 ? "SHA256" : "SHA384"; }

Bytes hkdf(Hash h, int mode, ByteView salt, ByteView key, ByteView info, size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(mdName(h)), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(outLen);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw platform::Panic("HKDF derivation failed");
  return out;
}

}  // namespace

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  // Extraction is HMAC(salt, ikm) by definition. It is computed as such because OpenSSL's HKDF
  // refuses an empty key, and an empty input is legitimate: the Initial keys of a connection
  // whose server chose a zero-length connection ID in its Retry are extracted from it.
  Bytes out(h == Hash::SHA256 ? 32 : 48);
  unsigned int len = 0;
  static const uint8_t kNothing = 0;
  if (!HMAC(h == Hash::SHA256 ? EVP_sha256() : EVP_sha384(), salt.empty() ? &kNothing : salt.data(),
            static_cast<int>(salt.size()), ikm.empty() ? &kNothing : ikm.data(), ikm.size(), out.data(), &len) ||
      len != out.size()) {
    throw platform::Panic("HKDF derivation failed");
  }
  return out;
}

Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, size_t length) {
  std::string full = "tls13 " + std::string(label);
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(full.size()));
  platform::Append(info, platform::AsBytes(full));
  info.push_back(0);  // empty context
  return hkdf(h, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, secret, info, length);
}

struct AEAD::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 12> nonce{};
};

namespace {
const EVP_CIPHER* aeadCipher(uint16_t id) {
  switch (id) {
    case 0x1301: return EVP_aes_128_gcm();
    case 0x1302: return EVP_aes_256_gcm();
    default: return EVP_chacha20_poly1305();
  }
}
}  // namespace

AEAD::AEAD(const CipherSuite& suite, ByteView key, ByteView iv) : impl_(std::make_unique<Impl>()) {
  std::memcpy(impl_->iv.data(), iv.data(), 12);
  const EVP_CIPHER* c = aeadCipher(suite.ID);
  impl_->enc = EVP_CIPHER_CTX_new();
  impl_->dec = EVP_CIPHER_CTX_new();
  if (!impl_->enc || !impl_->dec || EVP_EncryptInit_ex(impl_->enc, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl_->dec, c, nullptr, key.data(), nullptr) != 1)
    throw platform::Panic("cannot create the packet protection cipher");
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(impl_->enc);
  EVP_CIPHER_CTX_free(impl_->dec);
}

void AEAD::Seal(Bytes& dst, ByteView nonce, ByteView plaintext, ByteView ad) {
  for (size_t i = 0; i < 12; ++i) impl_->nonce[i] = impl_->iv[i] ^ nonce[i];
  EVP_CIPHER_CTX* c = impl_->enc;
  int outl = 0;
  size_t start = dst.size();
  dst.resize(start + plaintext.size() + 16);
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, impl_->nonce.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c, dst.data() + start, &outl, plaintext.data(),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c, dst.data() + start + outl, &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, dst.data() + start + plaintext.size()) == 1;
  if (!ok) throw platform::Panic("packet sealing failed");
}

Result<void> AEAD::Open(Bytes& dst, ByteView nonce, ByteView ct, ByteView ad) {
  if (ct.size() < 16) return Fail(ErrDecryptionFailed());
  for (size_t i = 0; i < 12; ++i) impl_->nonce[i] = impl_->iv[i] ^ nonce[i];
  EVP_CIPHER_CTX* c = impl_->dec;
  size_t n = ct.size() - 16;
  size_t start = dst.size();
  dst.resize(start + n);
  int outl = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, impl_->nonce.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c, dst.data() + start, &outl, ct.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(ct.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(c, dst.data() + start + outl, &outl) == 1;
  if (!ok) {
    dst.resize(start);
    return Fail(ErrDecryptionFailed());
  }
  return {};
}

std::unique_ptr<AEAD> createAEAD(const CipherSuite& suite, ByteView secret) {
  Bytes key = HkdfExpandLabel(suite.hash, secret, "quic key", suite.KeyLen);
  Bytes iv = HkdfExpandLabel(suite.hash, secret, "quic iv", 12);
  return std::make_unique<AEAD>(suite, key, iv);
}

namespace {

void applyMask(const uint8_t* mask, uint8_t* firstByte, std::span<uint8_t> pn, bool isLong) {
  *firstByte ^= mask[0] & (isLong ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn.size(); ++i) pn[i] ^= mask[i + 1];
}

class aesHeaderProtector : public headerProtector {
 public:
  aesHeaderProtector(ByteView key, bool isLong) : isLongHeader_(isLong) {
    block_ = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    if (!block_ || EVP_EncryptInit_ex(block_, c, nullptr, key.data(), nullptr) != 1)
      throw platform::Panic("error creating new AES cipher: invalid key");
    EVP_CIPHER_CTX_set_padding(block_, 0);
  }
  ~aesHeaderProtector() override { EVP_CIPHER_CTX_free(block_); }
  void EncryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override { apply(s, f, pn); }
  void DecryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override { apply(s, f, pn); }

 private:
  void apply(ByteView sample, uint8_t* first, std::span<uint8_t> pn) {
    if (sample.size() != 16) throw platform::Panic("invalid sample size");
    int outl = 0;
    EVP_EncryptUpdate(block_, mask_.data(), &outl, sample.data(), 16);
    applyMask(mask_.data(), first, pn, isLongHeader_);
  }
  std::array<uint8_t, 16> mask_{};
  EVP_CIPHER_CTX* block_ = nullptr;
  bool isLongHeader_;
};

class chachaHeaderProtector : public headerProtector {
 public:
  chachaHeaderProtector(ByteView key, bool isLong) : isLongHeader_(isLong) {
    std::memcpy(key_.data(), key.data(), std::min<size_t>(32, key.size()));
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) throw platform::Panic("cannot create ChaCha20 context");
  }
  ~chachaHeaderProtector() override { EVP_CIPHER_CTX_free(ctx_); }
  void EncryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override { apply(s, f, pn); }
  void DecryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override { apply(s, f, pn); }

 private:
  void apply(ByteView sample, uint8_t* first, std::span<uint8_t> pn) {
    if (sample.size() < 5) throw platform::Panic("invalid sample size");
    mask_.fill(0);
    sampleBuf_.fill(0);
    std::memcpy(sampleBuf_.data(), sample.data(), std::min<size_t>(16, sample.size()));
    // OpenSSL's ChaCha20 IV is the 32-bit little-endian block counter followed by the
    // 96-bit nonce: exactly the sample's layout.
    static const uint8_t zeros[5] = {0};
    int outl = 0;
    EVP_EncryptInit_ex(ctx_, EVP_chacha20(), nullptr, key_.data(), sampleBuf_.data());
    EVP_EncryptUpdate(ctx_, mask_.data(), &outl, zeros, 5);
    applyMask(mask_.data(), first, pn, isLongHeader_);
  }
  std::array<uint8_t, 5> mask_{};
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 16> sampleBuf_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool isLongHeader_;
};

void putNonce(std::array<uint8_t, 12>& buf, PacketNumber pn) {
  for (int i = 0; i < 8; ++i) buf[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pn) >> (56 - 8 * i));
}

class longHeaderSealer : public LongHeaderSealer {
 public:
  longHeaderSealer(std::unique_ptr<AEAD> a, std::unique_ptr<headerProtector> h)
      : aead_(std::move(a)), hp_(std::move(h)) {}
  void Seal(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) override {
    putNonce(nonceBuf_, pn);
    aead_->Seal(dst, nonceBuf_, src, ad);
  }
  void EncryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override {
    hp_->EncryptHeader(s, f, pn);
  }
  size_t Overhead() const override { return aead_->Overhead(); }

 private:
  std::unique_ptr<AEAD> aead_;
  std::unique_ptr<headerProtector> hp_;
  std::array<uint8_t, 12> nonceBuf_{};
};

class longHeaderOpener : public LongHeaderOpener {
 public:
  longHeaderOpener(std::unique_ptr<AEAD> a, std::unique_ptr<headerProtector> h)
      : aead_(std::move(a)), hp_(std::move(h)) {}
  Result<void> Open(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) override {
    putNonce(nonceBuf_, pn);
    return aead_->Open(dst, nonceBuf_, src, ad);
  }
  void DecryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override {
    hp_->DecryptHeader(s, f, pn);
  }

 private:
  std::unique_ptr<AEAD> aead_;
  std::unique_ptr<headerProtector> hp_;
  std::array<uint8_t, 12> nonceBuf_{};
};

class handshakeSealer : public LongHeaderSealer {
 public:
  handshakeSealer(std::unique_ptr<LongHeaderSealer> s, std::function<void()> drop)
      : inner_(std::move(s)), dropInitialKeys_(std::move(drop)) {}
  void Seal(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) override {
    inner_->Seal(dst, src, pn, ad);
    if (!dropped_) {
      dropInitialKeys_();
      dropped_ = true;
    }
  }
  void EncryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override {
    inner_->EncryptHeader(s, f, pn);
  }
  size_t Overhead() const override { return inner_->Overhead(); }

 private:
  std::unique_ptr<LongHeaderSealer> inner_;
  std::function<void()> dropInitialKeys_;
  bool dropped_ = false;
};

class handshakeOpener : public LongHeaderOpener {
 public:
  handshakeOpener(std::unique_ptr<LongHeaderOpener> o, std::function<void()> drop)
      : inner_(std::move(o)), dropInitialKeys_(std::move(drop)) {}
  Result<void> Open(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) override {
    auto r = inner_->Open(dst, src, pn, ad);
    if (r && !dropped_) {
      dropInitialKeys_();
      dropped_ = true;
    }
    return r;
  }
  void DecryptHeader(ByteView s, uint8_t* f, std::span<uint8_t> pn) override {
    inner_->DecryptHeader(s, f, pn);
  }

 private:
  std::unique_ptr<LongHeaderOpener> inner_;
  std::function<void()> dropInitialKeys_;
  bool dropped_ = false;
};

}  // namespace

std::unique_ptr<headerProtector> newHeaderProtector(const CipherSuite& suite, ByteView secret,
                                                    bool isLongHeader) {
  Bytes hpKey = HkdfExpandLabel(suite.hash, secret, "quic hp", suite.KeyLen);
  switch (suite.ID) {
    case 0x1301:
    case 0x1302: return std::make_unique<aesHeaderProtector>(hpKey, isLongHeader);
    case 0x1303: return std::make_unique<chachaHeaderProtector>(hpKey, isLongHeader);
    default: throw platform::Panic(fmt::format("Invalid cipher suite id: {}", suite.ID));
  }
}

std::unique_ptr<LongHeaderSealer> newLongHeaderSealer(std::unique_ptr<AEAD> a,
                                                      std::unique_ptr<headerProtector> h) {
  return std::make_unique<longHeaderSealer>(std::move(a), std::move(h));
}
std::unique_ptr<LongHeaderOpener> newLongHeaderOpener(std::unique_ptr<AEAD> a,
                                                      std::unique_ptr<headerProtector> h) {
  return std::make_unique<longHeaderOpener>(std::move(a), std::move(h));
}

std::unique_ptr<LongHeaderSealer> newHandshakeSealer(std::unique_ptr<AEAD> a,
                                                     std::unique_ptr<headerProtector> h,
                                                     std::function<void()> drop, Perspective p) {
  auto s = newLongHeaderSealer(std::move(a), std::move(h));
  if (p == PerspectiveServer) return s;
  return std::make_unique<handshakeSealer>(std::move(s), std::move(drop));
}

std::unique_ptr<LongHeaderOpener> newHandshakeOpener(std::unique_ptr<AEAD> a,
                                                     std::unique_ptr<headerProtector> h,
                                                     std::function<void()> drop, Perspective p) {
  auto o = newLongHeaderOpener(std::move(a), std::move(h));
  if (p == PerspectiveClient) return o;
  return std::make_unique<handshakeOpener>(std::move(o), std::move(drop));
}

std::pair<Bytes, Bytes> computeSecrets(const ConnectionID& connID) {
  Bytes initial = HkdfExtract(Hash::SHA256, kInitialSalt, connID.bytes());
  return {HkdfExpandLabel(Hash::SHA256, initial, "client in", 32),
          HkdfExpandLabel(Hash::SHA256, initial, "server in", 32)};
}

std::pair<Bytes, Bytes> computeInitialKeyAndIV(ByteView secret) {
  return {HkdfExpandLabel(Hash::SHA256, secret, "quic key", 16),
          HkdfExpandLabel(Hash::SHA256, secret, "quic iv", 12)};
}

std::pair<std::unique_ptr<LongHeaderSealer>, std::unique_ptr<LongHeaderOpener>> NewInitialAEAD(
    const ConnectionID& connID, Perspective p) {
  auto [client, server] = computeSecrets(connID);
  const Bytes& own = p == PerspectiveClient ? client : server;
  const Bytes& peer = p == PerspectiveClient ? server : client;
  CipherSuite s = InitialSuite();
  return {newLongHeaderSealer(createAEAD(s, own), newHeaderProtector(s, own, true)),
          newLongHeaderOpener(createAEAD(s, peer), newHeaderProtector(s, peer, true))};
}

}  // namespace quic::handshake
