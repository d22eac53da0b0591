#include "platform/multiformats/multihash.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/crypto/blake2.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/keccak.h"
#include "platform/multiformats/varint.h"

namespace platform::multiformats {
namespace {

struct Entry {
  std::string_view name;
  uint64_t code;
  int length;  // default digest length, -1 for none
};

constexpr Entry kFixed[] = {
    {"identity", kIdentity, -1},       {"sha1", kSha1, 20},
    {"sha2-256", kSha2_256, 32},       {"sha2-512", kSha2_512, 64},
    {"sha3-512", kSha3_512, 64},       {"sha3-384", kSha3_384, 48},
    {"sha3-256", kSha3_256, 32},       {"sha3-224", kSha3_224, 28},
    {"shake-128", kShake128, 32},      {"shake-256", kShake256, 64},
    {"keccak-224", kKeccak224, 28},    {"keccak-256", kKeccak256, 32},
    {"keccak-384", kKeccak384, 48},    {"keccak-512", kKeccak512, 64},
    {"murmur3-128", kMurmur3_128, 16}, {"dbl-sha2-256", kDblSha2_256, 32},
    {"md5", kMd5, 16},                 {"x11", kX11, 64},
};

bool IsBlake2b(uint64_t c) { return c >= kBlake2bMin && c <= kBlake2bMax; }
bool IsBlake2s(uint64_t c) { return c >= kBlake2sMin && c <= kBlake2sMax; }

// The BLAKE2 names, built once: "blake2b-8" .. "blake2b-512", "blake2s-8" .. "blake2s-256".
const std::vector<std::string>& Blake2Names() {
  static const auto* names = new std::vector<std::string>([] {
    std::vector<std::string> v;
    for (uint64_t c = kBlake2bMin; c <= kBlake2sMax; ++c) {
      bool b = IsBlake2b(c);
      uint64_t bytes = b ? c - kBlake2bMin + 1 : c - kBlake2sMin + 1;
      v.push_back(fmt::format("blake2{}-{}", b ? 'b' : 's', bytes * 8));
    }
    return v;
  }());
  return *names;
}

Bytes Sponge(ByteView data, size_t rate, uint8_t domain, size_t out) {
  crypto::KeccakSponge s(rate, domain);
  s.Absorb(data);
  Bytes d(out);
  s.Squeeze(d);
  return d;
}

template <size_t N>
Bytes FromArray(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The full-length digest of `code`, or an error for functions not computed here.
Result<Bytes> Digest(ByteView data, uint64_t code, int length) {
  switch (code) {
    case kSha1:
      return FromArray(crypto::Sha1(data));
    case kSha2_256:
      return FromArray(crypto::Sha256(data));
    case kSha2_512:
      return FromArray(crypto::Sha512(data));
    case kDblSha2_256: {
      auto first = crypto::Sha256(data);
      return FromArray(crypto::Sha256(first));
    }
    case kMd5:
      return FromArray(crypto::Md5(data));
    case kSha3_224:
    case kSha3_256:
    case kSha3_384:
    case kSha3_512:
    case kKeccak224:
    case kKeccak256:
    case kKeccak384:
    case kKeccak512: {
      size_t out = static_cast<size_t>(DefaultLength(code));
      bool sha3 = code >= kSha3_512 && code <= kSha3_224;
      return Sponge(data, 200 - 2 * out, sha3 ? 0x06 : 0x01, out);
    }
    case kShake128:
      return Sponge(data, 168, 0x1f, static_cast<size_t>(length));
    case kShake256:
      return Sponge(data, 136, 0x1f, static_cast<size_t>(length));
    default:
      break;
  }
  if (IsBlake2b(code)) return crypto::Blake2b(data, code - kBlake2bMin + 1);
  if (IsBlake2s(code)) return crypto::Blake2s(data, code - kBlake2sMin + 1);
  return Err(fmt::format("hash function {} cannot be computed here", MultihashName(code)));
}

}  // namespace

std::string_view MultihashName(uint64_t code) {
  for (const Entry& e : kFixed) {
    if (e.code == code) return e.name;
  }
  if (IsBlake2b(code) || IsBlake2s(code)) return Blake2Names()[code - kBlake2bMin];
  return {};
}

std::optional<uint64_t> MultihashCode(std::string_view name) {
  if (name == "sha3") return kSha3_512;
  for (const Entry& e : kFixed) {
    if (e.name == name) return e.code;
  }
  const auto& b = Blake2Names();
  auto it = std::find(b.begin(), b.end(), name);
  if (it != b.end()) return kBlake2bMin + static_cast<uint64_t>(it - b.begin());
  return std::nullopt;
}

const std::vector<std::pair<std::string, uint64_t>>& MultihashTable() {
  static const auto* table = new std::vector<std::pair<std::string, uint64_t>>([] {
    std::vector<std::pair<std::string, uint64_t>> t;
    for (const Entry& e : kFixed) t.emplace_back(std::string(e.name), e.code);
    t.emplace_back("sha3", kSha3_512);
    for (uint64_t c = kBlake2bMin; c <= kBlake2sMax; ++c) {
      t.emplace_back(Blake2Names()[c - kBlake2bMin], c);
    }
    std::stable_sort(t.begin(), t.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return t;
  }());
  return *table;
}

int DefaultLength(uint64_t code) {
  for (const Entry& e : kFixed) {
    if (e.code == code) return e.length;
  }
  if (IsBlake2b(code)) return static_cast<int>(code - kBlake2bMin + 1);
  if (IsBlake2s(code)) return static_cast<int>(code - kBlake2sMin + 1);
  return -1;
}

Bytes EncodeMultihash(ByteView digest, uint64_t code) {
  Bytes out;
  out.reserve(digest.size() + 4);
  AppendUvarint(out, code);
  AppendUvarint(out, digest.size());
  Append(out, digest);
  return out;
}

Result<size_t> ReadMultihash(ByteView in, size_t pos) {
  if (in.size() < pos + 2) return Err("multihash too short. must be >= 2 bytes");
  size_t p = pos;
  auto code = ReadUvarint(in, p);
  if (!code) return std::unexpected(code.error());
  auto len = ReadUvarint(in, p);
  if (!len) return std::unexpected(len.error());
  if (*len > in.size() - p) return Err("multihash digest runs past the end of the input");
  return p + *len - pos;
}

Result<DecodedMultihash> DecodeMultihash(ByteView mh) {
  if (mh.size() < 2) return Err("multihash too short. must be >= 2 bytes");
  size_t p = 0;
  auto code = ReadUvarint(mh, p);
  if (!code) return std::unexpected(code.error());
  auto len = ReadUvarint(mh, p);
  if (!len) return std::unexpected(len.error());
  if (*len != mh.size() - p) {
    return Err(fmt::format("multihash length inconsistent: declared {}, have {}", *len,
                           mh.size() - p));
  }
  DecodedMultihash d;
  d.code = *code;
  d.name = MultihashName(*code);
  d.length = static_cast<int>(*len);
  d.digest.assign(mh.begin() + static_cast<ptrdiff_t>(p), mh.end());
  return d;
}

Result<Bytes> Sum(ByteView data, uint64_t code, int length) {
  if (MultihashName(code).empty()) return Err(fmt::format("unknown multihash code {}", code));
  if (length < -1) return Err(fmt::format("invalid digest length {}", length));
  if (code == kIdentity) {
    if (length != -1 && static_cast<size_t>(length) != data.size()) {
      return Err(fmt::format(
          "the length of the identity hash ({}) must be equal to the length of the data ({})",
          length, data.size()));
    }
    return EncodeMultihash(data, kIdentity);
  }
  int full = DefaultLength(code);
  if (length == -1) length = full;
  if (length > full) return Err("requested length was too large for digest");
  auto d = Digest(data, code, length);
  if (!d) return std::unexpected(d.error());
  d->resize(static_cast<size_t>(length));
  return EncodeMultihash(*d, code);
}

}  // namespace platform::multiformats
