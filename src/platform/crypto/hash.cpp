#include "platform/crypto/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <stdexcept>

#include "platform/crypto/internal.h"
#include "platform/crypto/keccak.h"
#include "platform/error.h"

namespace platform::crypto {
namespace internal {
struct DigestState {
  EVP_MD_CTX* ctx;
};
void DigestStateDeleter::operator()(DigestState* s) const {
  EVP_MD_CTX_free(s->ctx);
  delete s;
}
}  // namespace internal

namespace {

// Fetched algorithms are looked up once and kept for the life of the process: a fetch per call
// costs more than hashing a small input.
const EVP_MD* Fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw Panic(std::string("OpenSSL offers no digest ") + name);
  return md;
}

const EVP_MD* MdSha1() {
  static const EVP_MD* md = Fetch("SHA1");
  return md;
}
const EVP_MD* MdSha256() {
  static const EVP_MD* md = Fetch("SHA256");
  return md;
}
const EVP_MD* MdSha512() {
  static const EVP_MD* md = Fetch("SHA512");
  return md;
}
const EVP_MD* MdMd5() {
  static const EVP_MD* md = Fetch("MD5");
  return md;
}

// RIPEMD-160 sits in the default provider from OpenSSL 3.0.7 on and in the legacy provider
// before; the legacy provider is loaded into a library context of its own so that the default
// context keeps loading its default provider. Null when neither has it.
const EVP_MD* MdRipemd160() {
  static const EVP_MD* md = [] {
    const EVP_MD* found = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (found == nullptr) {
      if (OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new()) {
        if (OSSL_PROVIDER_load(lib, "legacy") != nullptr) {
          found = EVP_MD_fetch(lib, "RIPEMD160", nullptr);
        }
      }
    }
    // A failed fetch leaves entries on the thread's OpenSSL error queue; the fallback below makes
    // them meaningless, and they must not be mistaken for a later call's failure.
    if (found == nullptr) ERR_clear_error();
    return found;
  }();
  return md;
}

[[noreturn]] void Fail(const char* what) { throw Panic(std::string("digest failed: ") + what); }

// One context per thread, reused by the one-shot functions.
EVP_MD_CTX* ThreadContext() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) Fail("out of memory");
  return holder.ctx;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteView data, ByteView more = {}) {
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* ctx = ThreadContext();
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestUpdate(ctx, more.data(), more.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    Fail(EVP_MD_get0_name(md));
  }
  return out;
}

internal::DigestState* NewState(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    Fail(EVP_MD_get0_name(md));
  }
  return new internal::DigestState{ctx};
}

internal::DigestState* CopyState(const internal::DigestState& from) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, from.ctx) != 1) {
    EVP_MD_CTX_free(ctx);
    Fail("copy");
  }
  return new internal::DigestState{ctx};
}

void Update(internal::DigestState& s, ByteView data) {
  if (EVP_DigestUpdate(s.ctx, data.data(), data.size()) != 1) Fail("update");
}

template <size_t N>
std::array<uint8_t, N> SumCopy(const internal::DigestState& s) {
  // Finish a copy so the running state can take more input.
  std::unique_ptr<internal::DigestState, internal::DigestStateDeleter> copy(CopyState(s));
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy->ctx, out.data(), &len) != 1 || len != N) Fail("final");
  return out;
}

void ResetState(internal::DigestState& s, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(s.ctx, md, nullptr) != 1) Fail("reset");
}

}  // namespace

namespace internal {
Hash32 Sha256Of2(ByteView a, ByteView b) { return Digest<32>(MdSha256(), a, b); }
Hash64 Sha512Of2(ByteView a, ByteView b) { return Digest<64>(MdSha512(), a, b); }
}  // namespace internal

Hash20 Sha1(ByteView data) { return Digest<20>(MdSha1(), data); }
Hash32 Sha256(ByteView data) { return Digest<32>(MdSha256(), data); }
Hash64 Sha512(ByteView data) { return Digest<64>(MdSha512(), data); }
Hash16 Md5(ByteView data) { return Digest<16>(MdMd5(), data); }

Hash20 Ripemd160(ByteView data) {
  if (const EVP_MD* md = MdRipemd160()) return Digest<20>(md, data);
  return internal::Ripemd160Portable(data);
}

Hash32 Keccak256(ByteView data) {
  KeccakSponge sponge(136, 0x01);
  sponge.Absorb(data);
  Hash32 out{};
  sponge.Squeeze(out);
  return out;
}

Hash32 Sha3_256(ByteView data) {
  KeccakSponge sponge(136, 0x06);
  sponge.Absorb(data);
  Hash32 out{};
  sponge.Squeeze(out);
  return out;
}

Sha256Hasher::Sha256Hasher() : state_(NewState(MdSha256())) {}
Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : state_(CopyState(*other.state_)) {}
Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this != &other) state_.reset(CopyState(*other.state_));
  return *this;
}
void Sha256Hasher::Write(ByteView data) { Update(*state_, data); }
Hash32 Sha256Hasher::Sum() const { return SumCopy<32>(*state_); }
void Sha256Hasher::Reset() { ResetState(*state_, MdSha256()); }

Sha512Hasher::Sha512Hasher() : state_(NewState(MdSha512())) {}
Sha512Hasher::Sha512Hasher(const Sha512Hasher& other) : state_(CopyState(*other.state_)) {}
Sha512Hasher& Sha512Hasher::operator=(const Sha512Hasher& other) {
  if (this != &other) state_.reset(CopyState(*other.state_));
  return *this;
}
void Sha512Hasher::Write(ByteView data) { Update(*state_, data); }
Hash64 Sha512Hasher::Sum() const { return SumCopy<64>(*state_); }
void Sha512Hasher::Reset() { ResetState(*state_, MdSha512()); }

}  // namespace platform::crypto
