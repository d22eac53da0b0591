#include "platform/crypto/bcrypt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>

#include "platform/concurrency/mutex.h"
#include "platform/crypto/blowfish_pi.h"
#include "platform/crypto/random.h"
#include "platform/crypto/hash.h"

namespace platform::crypto::bcrypt {
namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kEncodedSaltLen = 22;
constexpr size_t kEncodedHashLen = 31;
constexpr size_t kHashTextLen = 60;
const char kErrMismatch[] = "crypto/bcrypt: hashedPassword is not the hash of the given password";

// Base64 in bcrypt's alphabet, standard bit order, no fill characters.
std::string Encode(ByteView in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<Bytes> Decode(std::string_view text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) {
      return Err(fmt::format("illegal base64 data at input byte {}", i));
    }
    acc = (acc << 6) | uint32_t(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

struct Blowfish {
  std::array<uint32_t, 18> p;
  std::array<uint32_t, 256> s0, s1, s2, s3;

  Blowfish() {
    const uint32_t* pi = internal::kBlowfishPi;
    std::copy(pi, pi + 18, p.begin());
    std::copy(pi + 18, pi + 18 + 256, s0.begin());
    std::copy(pi + 18 + 256, pi + 18 + 512, s1.begin());
    std::copy(pi + 18 + 512, pi + 18 + 768, s2.begin());
    std::copy(pi + 18 + 768, pi + 18 + 1024, s3.begin());
  }

  uint32_t F(uint32_t x) const {
    return ((s0[x >> 24] + s1[(x >> 16) & 0xff]) ^ s2[(x >> 8) & 0xff]) + s3[x & 0xff];
  }

  void Encrypt(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l ^ p[0], xr = r;
    for (int i = 1; i <= 16; i += 2) {
      xr ^= F(xl) ^ p[i];
      xl ^= F(xr) ^ p[i + 1];
    }
    xr ^= p[17];
    l = xr;
    r = xl;
  }

  // The next 4 bytes of `key` read cyclically, most significant first.
  static uint32_t NextWord(ByteView key, size_t& j) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = (w << 8) | key[j];
      if (++j >= key.size()) j = 0;
    }
    return w;
  }

  // The Blowfish key schedule, mixing `salt` into the chained blocks when it is not empty.
  void Expand(ByteView key, ByteView salt) {
    size_t j = 0;
    for (auto& w : p) w ^= NextWord(key, j);
    j = 0;
    uint32_t l = 0, r = 0;
    auto fill = [&](auto& arr) {
      for (size_t i = 0; i < arr.size(); i += 2) {
        if (!salt.empty()) {
          l ^= NextWord(salt, j);
          r ^= NextWord(salt, j);
        }
        Encrypt(l, r);
        arr[i] = l;
        arr[i + 1] = r;
      }
    };
    fill(p);
    fill(s0);
    fill(s1);
    fill(s2);
    fill(s3);
  }
};

// The process-wide bounded pool: a permit per core.
class Pool {
 public:
  Pool() : free_(std::max(1u, std::thread::hardware_concurrency())), size_(free_) {}
  void Acquire() {
    concurrency::ScopedLock l(mu_);
    cv_.Wait(mu_, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      concurrency::ScopedLock l(mu_);
      ++free_;
    }
    cv_.NotifyOne();
  }
  size_t Size() const { return size_; }

 private:
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  size_t free_ GUARDED_BY(mu_);
  const size_t size_;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

struct Permit {
  Permit() { ThePool().Acquire(); }
  ~Permit() { ThePool().Release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
};

std::array<uint8_t, 24> Raw(ByteView password, ByteView salt, int cost) {
  // The key is the password with its terminating zero byte; the schedule reads at most 72
  // bytes of it.
  Bytes key(password.begin(), password.begin() + std::min<size_t>(password.size(), 72));
  if (key.size() < 72) key.push_back(0);
  Permit permit;
  Blowfish bf;
  bf.Expand(key, salt);
  const uint64_t rounds = uint64_t{1} << cost;
  for (uint64_t i = 0; i < rounds; ++i) {
    bf.Expand(key, {});
    bf.Expand(salt, {});
  }
  static constexpr char kMagic[] = "OrpheanBeholderScryDoubt";
  std::array<uint32_t, 6> words{};
  for (size_t i = 0; i < 6; ++i) {
    for (size_t b = 0; b < 4; ++b) words[i] = (words[i] << 8) | uint8_t(kMagic[i * 4 + b]);
  }
  for (size_t i = 0; i < 6; i += 2) {
    for (int n = 0; n < 64; ++n) bf.Encrypt(words[i], words[i + 1]);
  }
  std::array<uint8_t, 24> out{};
  for (size_t i = 0; i < 6; ++i) {
    for (size_t b = 0; b < 4; ++b) out[i * 4 + b] = uint8_t(words[i] >> (24 - 8 * b));
  }
  std::fill(key.begin(), key.end(), 0);
  return out;
}

}  // namespace

Result<std::string> Hash(ByteView password, ByteView salt, int cost) {
  if (cost < MinCost || cost > MaxCost) {
    return Err(fmt::format("crypto/bcrypt: cost {} is outside allowed range ({},{})", cost,
                           MinCost, MaxCost));
  }
  if (salt.size() != SaltLen) return Err(fmt::format("salt len must be {}", SaltLen));
  auto raw = Raw(password, salt, cost);
  std::string out = fmt::format("$2a${:02d}$", cost);
  out += Encode(salt);
  out += Encode(ByteView(raw.data(), 23));
  return out;
}

Result<std::string> GenerateFromPassword(ByteView password, int cost) {
  return Hash(password, RandomBytes(SaltLen), cost);
}

Result<void> CompareHashAndPassword(std::string_view hashed, ByteView password) {
  if (hashed.size() < kHashTextLen - 1) {
    return Err("crypto/bcrypt: hashedSecret too short to be a bcrypted password");
  }
  if (hashed.size() != kHashTextLen || hashed.substr(0, 4) != "$2a$" || hashed[6] != '$') {
    return Err(fmt::format("crypto/bcrypt: bcrypt algorithm version '{}' requested is not "
                           "supported",
                           hashed.substr(1, 2)));
  }
  int cost = 0;
  for (char c : hashed.substr(4, 2)) {
    if (c < '0' || c > '9') return Err("crypto/bcrypt: invalid cost");
    cost = cost * 10 + (c - '0');
  }
  auto salt = Decode(hashed.substr(7, kEncodedSaltLen));
  if (!salt) return std::unexpected(salt.error());
  if (salt->size() != SaltLen) return Err(fmt::format("salt len must be {}", SaltLen));
  auto again = Hash(password, *salt, cost);
  if (!again) return std::unexpected(again.error());
  // Constant time over the whole text.
  uint8_t diff = 0;
  for (size_t i = 0; i < kHashTextLen; ++i) diff |= uint8_t((*again)[i] ^ hashed[i]);
  if (diff != 0) return Err(kErrMismatch);
  return {};
}

size_t PoolSize() { return ThePool().Size(); }

}  // namespace platform::crypto::bcrypt
