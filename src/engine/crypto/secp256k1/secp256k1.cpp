#include "engine/crypto/secp256k1/secp256k1.h"

#include <secp256k1.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/amino.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::secp256k1 {
namespace {

// One library context for signing and verifying, made on first use and never changed after;
// libsecp256k1 allows concurrent use of a context that is not being modified.
const secp256k1_context* Ctx() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    std::array<uint8_t, 32> seed;
    platform::crypto::RandomFill(seed);
    // Blinding against side channels only; a failure leaves the context usable.
    if (!secp256k1_context_randomize(c, seed.data())) seed.fill(0);
    return c;
  }();
  return ctx;
}

constexpr std::array<uint8_t, 32> kHalfN = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

}  // namespace

const std::array<uint8_t, 32>& HalfN() { return kHalfN; }

struct PubKeySecp256k1::Parsed {
  std::array<uint8_t, 33> from;
  bool valid = false;  // the bytes are a point on the curve
  secp256k1_pubkey pub;
};

namespace {

// Recently parsed keys of this thread, by their bytes. Parsing a compressed key costs a square
// root, about a tenth of a verification, and the same signers come back transaction after
// transaction, each time in a freshly decoded key object. Per thread, so it needs no lock; the
// parse is a pure function of the bytes, so an entry never goes stale.
struct RecentParses {
  static constexpr size_t kSlots = 64;
  struct Slot {
    std::array<uint8_t, 33> key{};
    bool used = false;
    bool valid = false;
    secp256k1_pubkey pub{};
  };
  std::array<Slot, kSlots> slots;

  Slot& For(const std::array<uint8_t, 33>& key) {
    // The key's x coordinate is uniformly spread: a few of its bytes pick the slot.
    return slots[(static_cast<size_t>(key[1]) << 8 | key[2]) % kSlots];
  }
};

// Signatures that verified lately, by a digest of (key, signature, message digest). A transaction
// is verified when it enters the pool, again when the pool is checked after each block, and once
// more when its block runs; verification is a pure function of those bytes, so a triple that
// verified once verifies again and the later checks can skip the curve arithmetic. Only
// successes are kept, so a forged signature is always verified in full. Bounded: the oldest
// entries go first.
class VerifiedSignatures {
 public:
  using Entry = std::array<uint8_t, 32>;

  static VerifiedSignatures& Shared() {
    static VerifiedSignatures* cache = new VerifiedSignatures();  // outlives every verifier
    return *cache;
  }

  static Entry EntryFor(const std::array<uint8_t, 33>& key, platform::ByteView sig,
                        const std::array<uint8_t, 32>& digest) {
    std::array<uint8_t, 33 + 64 + 32> all;
    std::memcpy(all.data(), key.data(), 33);
    std::memcpy(all.data() + 33, sig.data(), 64);
    std::memcpy(all.data() + 97, digest.data(), 32);
    return platform::crypto::Sha256(all);
  }

  bool Contains(const Entry& e) {
    std::lock_guard lock(mu_);
    return set_.contains(e);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    set_.clear();
    ring_.clear();
    next_ = 0;
  }

  void Add(const Entry& e) {
    std::lock_guard lock(mu_);
    if (!set_.insert(e).second) return;
    if (ring_.size() < kCapacity) {
      ring_.push_back(e);
      return;
    }
    set_.erase(ring_[next_]);
    ring_[next_] = e;
    next_ = (next_ + 1) % kCapacity;
  }

 private:
  static constexpr size_t kCapacity = 1 << 16;
  struct Hash {
    size_t operator()(const Entry& e) const {
      size_t h;
      std::memcpy(&h, e.data(), sizeof h);
      return h;
    }
  };
  std::mutex mu_;
  std::unordered_set<Entry, Hash> set_;
  std::vector<Entry> ring_;  // insertion order, for eviction
  size_t next_ = 0;
};

}  // namespace

std::shared_ptr<const PubKeySecp256k1::Parsed> PubKeySecp256k1::Parse() const {
  auto p = LoadParsed();
  if (p && p->from == key) return p;
  auto fresh = std::make_shared<Parsed>();
  fresh->from = key;
  thread_local RecentParses recent;
  RecentParses::Slot& slot = recent.For(key);
  if (slot.used && slot.key == key) {
    fresh->valid = slot.valid;
    fresh->pub = slot.pub;
  } else {
    fresh->valid = secp256k1_ec_pubkey_parse(Ctx(), &fresh->pub, key.data(), key.size()) == 1;
    slot.key = key;
    slot.used = true;
    slot.valid = fresh->valid;
    slot.pub = fresh->pub;
  }
  StoreParsed(fresh);
  return fresh;
}

crypto::Address PubKeySecp256k1::Address() const {
  auto sha = platform::crypto::Sha256(key);
  auto r = platform::crypto::Ripemd160(sha);
  return platform::Bytes(r.begin(), r.end());
}

platform::Bytes PubKeySecp256k1::Bytes() const {
  return cryptoamino::Secp256k1Codec().MustMarshalBinaryBare(*this);
}

bool PubKeySecp256k1::VerifyBytes(platform::ByteView msg, platform::ByteView sig) const {
  if (sig.size() != 64) return false;
  // The memory is asked first: an entry exists only for bytes that passed every step below
  // (key parse, low-S, signature parse, verification), each a function of those bytes alone, so
  // a hit answers as they would. It spares the key's parse too, which is most of a remembered
  // signature's cost where the key object is fresh (every delivery decodes its account anew).
  auto digest = platform::crypto::Sha256(msg);
  auto& verified = VerifiedSignatures::Shared();
  const auto entry = VerifiedSignatures::EntryFor(key, sig, digest);
  if (verified.Contains(entry)) return true;
  const auto parsed = Parse();
  if (!parsed->valid) return false;
  // Low-S rule: S (bytes 32..63, big-endian) must not exceed n/2.
  if (std::lexicographical_compare(kHalfN.begin(), kHalfN.end(), sig.begin() + 32, sig.end())) {
    return false;
  }
  secp256k1_ecdsa_signature s;
  if (!secp256k1_ecdsa_signature_parse_compact(Ctx(), &s, sig.data())) return false;
  if (secp256k1_ecdsa_verify(Ctx(), &s, digest.data(), &parsed->pub) != 1) return false;
  verified.Add(entry);
  return true;
}

bool VerifiedSignatureRemembered(const PubKeySecp256k1& key, platform::ByteView msg, platform::ByteView sig) {
  if (sig.size() != 64) return false;
  return VerifiedSignatures::Shared().Contains(
      VerifiedSignatures::EntryFor(key.key, sig, platform::crypto::Sha256(msg)));
}

void ForgetVerifiedSignatures() { VerifiedSignatures::Shared().Clear(); }

bool PubKeySecp256k1::Equals(const PubKey& other) const {
  const auto* o = dynamic_cast<const PubKeySecp256k1*>(&other);
  return o != nullptr && o->key == key;
}

std::string PubKeySecp256k1::String() const {
  return "PubKeySecp256k1{" + platform::encoding::HexEncodeUpper(key) + "}";
}

platform::Bytes PrivKeySecp256k1::Bytes() const {
  return cryptoamino::Secp256k1Codec().MustMarshalBinaryBare(*this);
}

platform::Result<platform::Bytes> PrivKeySecp256k1::Sign(platform::ByteView msg) const {
  if (!secp256k1_ec_seckey_verify(Ctx(), key.data())) {
    return platform::Err("invalid secp256k1 private key");
  }
  auto digest = platform::crypto::Sha256(msg);
  secp256k1_ecdsa_signature s;
  // The default nonce function is RFC 6979 with HMAC-SHA256; the library emits low-S only.
  if (!secp256k1_ecdsa_sign(Ctx(), &s, digest.data(), key.data(), nullptr, nullptr)) {
    return platform::Err("secp256k1 signing failed");
  }
  platform::Bytes out(64);
  secp256k1_ecdsa_signature_serialize_compact(Ctx(), out.data(), &s);
  return out;
}

std::shared_ptr<const crypto::PubKey> PrivKeySecp256k1::PubKey() const {
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(Ctx(), &pub, key.data())) {
    throw platform::Panic("invalid secp256k1 private key");
  }
  auto k = std::make_shared<PubKeySecp256k1>();
  size_t len = k->key.size();
  secp256k1_ec_pubkey_serialize(Ctx(), k->key.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  // The point is at hand already: the new key starts with it parsed.
  auto parsed = std::make_shared<PubKeySecp256k1::Parsed>();
  parsed->from = k->key;
  parsed->valid = true;
  parsed->pub = pub;
  k->StoreParsed(std::move(parsed));
  return k;
}

bool PrivKeySecp256k1::Equals(const PrivKey& other) const {
  const auto* o = dynamic_cast<const PrivKeySecp256k1*>(&other);
  return o != nullptr && ConstantTimeEqual(o->key, key);
}

PrivKeySecp256k1 GenPrivKey() {
  PrivKeySecp256k1 k;
  do {
    k.key.fill(0);
    platform::crypto::RandomFill(k.key);
  } while (!secp256k1_ec_seckey_verify(Ctx(), k.key.data()));
  return k;
}

}  // namespace engine::crypto::secp256k1
