#include "platform/cid/cid.h"

#include <fmt/format.h>

#include "platform/encoding/base58.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/multiformats/varint.h"

namespace platform::cid {

namespace mf = platform::multiformats;

namespace {

bool IsV0Multihash(ByteView mh) {
  return mh.size() == 34 && mh[0] == mf::kSha2_256 && mh[1] == 32;
}

}  // namespace

Result<Cid> Prefix::Sum(ByteView data) const {
  if (InlineLimit >= 0 && data.size() <= static_cast<size_t>(InlineLimit)) {
    auto id = mf::Sum(data, mf::kIdentity, -1);
    if (!id) return std::unexpected(id.error());
    return Cid::NewV1(Codec, *id);
  }
  // A version-0 CID names dag-pb whatever codec the prefix gives; only its hash is checked.
  if (Version == 0 && (MhType != mf::kSha2_256 || (MhLength != -1 && MhLength != 32))) {
    return Err("invalid v0 prefix");
  }
  auto mh = mf::Sum(data, MhType, MhLength);
  if (!mh) return std::unexpected(mh.error());
  if (Version == 0) return Cid::NewV0(*mh);
  if (Version != 1) return Err("invalid cid version");
  return Cid::NewV1(Codec, *mh);
}

Prefix Prefix::WithCodec(uint64_t codec) const {
  Prefix p = *this;
  p.Codec = codec;
  return p;
}

Bytes Prefix::ToBytes() const {
  Bytes out;
  mf::AppendUvarint(out, Version);
  mf::AppendUvarint(out, Codec);
  mf::AppendUvarint(out, MhType);
  // The byte form cannot hold -1: the default length is written out.
  int len = MhLength == -1 ? mf::DefaultLength(MhType) : MhLength;
  mf::AppendUvarint(out, static_cast<uint64_t>(len < 0 ? 0 : len));
  return out;
}

Result<Prefix> PrefixFromBytes(ByteView data) {
  size_t pos = 0;
  uint64_t v[4];
  for (auto& x : v) {
    auto r = mf::ReadUvarint(data, pos);
    if (!r) return std::unexpected(r.error());
    x = *r;
  }
  if (v[3] > 0x7fffffff) return Err("invalid digest length in cid prefix");
  return Prefix{v[0], v[1], v[2], static_cast<int>(v[3])};
}

Prefix V0Prefix() { return Prefix{0, mf::kCodecDagProtobuf, mf::kSha2_256, -1}; }

Prefix V1Prefix(uint64_t codec, uint64_t mhType) { return Prefix{1, codec, mhType, -1}; }

Result<Cid> Cid::NewV0(ByteView multihash) {
  if (!IsV0Multihash(multihash)) return Err("invalid v0 multihash");
  Cid c;
  c.version_ = 0;
  c.codec_ = mf::kCodecDagProtobuf;
  c.hash_offset_ = 0;
  c.bytes_.assign(multihash.begin(), multihash.end());
  return c;
}

Result<Cid> Cid::NewV1(uint64_t codec, ByteView multihash) {
  if (auto d = mf::DecodeMultihash(multihash); !d) return std::unexpected(d.error());
  Cid c;
  c.version_ = 1;
  c.codec_ = codec;
  mf::AppendUvarint(c.bytes_, 1);
  mf::AppendUvarint(c.bytes_, codec);
  c.hash_offset_ = c.bytes_.size();
  Append(c.bytes_, multihash);
  return c;
}

ByteView Cid::Hash() const { return ByteView(bytes_).subspan(hash_offset_); }

Prefix Cid::GetPrefix() const {
  Prefix p{version_, codec_, 0, -1};
  ByteView mh = Hash();
  size_t pos = 0;
  if (auto code = mf::ReadUvarint(mh, pos)) {
    p.MhType = *code;
    if (auto len = mf::ReadUvarint(mh, pos)) p.MhLength = static_cast<int>(*len);
  }
  return p;
}

std::string Cid::String() const {
  if (version_ == 0 && Defined()) return encoding::Base58Encode(bytes_);
  return mf::MultibaseEncode(mf::Multibase::kBase32, bytes_);
}

Result<std::string> Cid::StringOfBase(mf::Multibase base) const {
  if (version_ == 0 && Defined()) {
    if (base != mf::Multibase::kBase58BTC) return Err("invalid base encoding");
    return encoding::Base58Encode(bytes_);
  }
  return mf::MultibaseEncode(base, bytes_);
}

Cid Cid::ToV1() const {
  if (version_ == 1 || !Defined()) return *this;
  return NewV1(codec_, Hash()).value();
}

Result<Cid> Cid::ToV0() const {
  if (version_ == 0 && Defined()) return *this;
  if (codec_ != mf::kCodecDagProtobuf || !IsV0Multihash(Hash())) {
    return Err("cid cannot be converted to version 0");
  }
  return NewV0(Hash());
}

Result<Cid> ReadCid(ByteView data, size_t& consumed) {
  if (data.size() < 2) return Err("cid too short");
  if (data[0] == mf::kSha2_256 && data[1] == 32) {
    if (data.size() < 34) return Err("cid too short");
    consumed = 34;
    return Cid::NewV0(data.first(34));
  }
  size_t pos = 0;
  auto version = mf::ReadUvarint(data, pos);
  if (!version) return std::unexpected(version.error());
  if (*version != 1) return Err(fmt::format("invalid cid version number: {}", *version));
  auto codec = mf::ReadUvarint(data, pos);
  if (!codec) return std::unexpected(codec.error());
  auto mhLen = mf::ReadMultihash(data, pos);
  if (!mhLen) return std::unexpected(mhLen.error());
  consumed = pos + *mhLen;
  return Cid::NewV1(*codec, data.subspan(pos, *mhLen));
}

Result<Cid> Cast(ByteView data) {
  size_t n = 0;
  auto c = ReadCid(data, n);
  if (!c) return c;
  if (n != data.size()) return Err("trailing bytes after cid");
  return c;
}

Result<void> ValidateCid(const Cid& c) {
  Prefix p = c.GetPrefix();
  uint64_t h = p.MhType;
  bool good = h == mf::kIdentity || h == mf::kSha1 || h == mf::kSha2_256 || h == mf::kSha2_512 ||
              h == mf::kDblSha2_256 || (h >= mf::kSha3_512 && h <= mf::kSha3_224) ||
              h == mf::kShake256 || (h >= mf::kKeccak224 && h <= mf::kKeccak512) ||
              (h >= mf::kBlake2bMin + 19 && h <= mf::kBlake2bMax) ||
              (h >= mf::kBlake2sMin + 19 && h <= mf::kBlake2sMax);
  if (!good) return Err("potentially insecure hash functions not allowed");
  if (h != mf::kIdentity && p.MhLength < kMinimumHashLength) {
    return Err(fmt::format("hashes must be at {} least bytes long", kMinimumHashLength));
  }
  return {};
}

Result<Cid> Decode(std::string_view text) {
  if (text.size() < 2) return Err("cid too short");
  if (text.size() > kMaxCidText) return Err("cid text too long");
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto mh = encoding::Base58Decode(text);
    if (!mh) return std::unexpected(mh.error());
    return Cid::NewV0(*mh);
  }
  auto decoded = mf::MultibaseDecode(text);
  if (!decoded) return std::unexpected(decoded.error());
  return Cast(decoded->data);
}

}  // namespace platform::cid
