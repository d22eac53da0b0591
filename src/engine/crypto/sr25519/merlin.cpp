#include "engine/crypto/sr25519/merlin.h"

#include <stdexcept>

#include "platform/crypto/keccak.h"
#include "platform/crypto/random.h"

namespace engine::crypto::sr25519 {
namespace {

constexpr uint8_t kR = 166;  // rate of STROBE-128 in bytes
constexpr uint8_t kFlagI = 1, kFlagA = 2, kFlagC = 4, kFlagT = 8, kFlagM = 16, kFlagK = 32;

std::array<uint8_t, 4> U32LE(size_t n) {
  const auto v = static_cast<uint32_t>(n);
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

platform::ByteView Label(std::string_view s) { return platform::AsBytes(s); }

}  // namespace

static void Permute(std::array<uint8_t, 200>& st) {
  std::array<uint64_t, 25> lanes;
  for (size_t i = 0; i < 25; ++i) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | st[i * 8 + static_cast<size_t>(b)];
    lanes[i] = v;
  }
  platform::crypto::KeccakF1600(lanes);
  for (size_t i = 0; i < 25; ++i) {
    for (size_t b = 0; b < 8; ++b) st[i * 8 + b] = static_cast<uint8_t>(lanes[i] >> (8 * b));
  }
}

Strobe128::Strobe128(platform::ByteView protocolLabel) {
  const uint8_t head[6] = {1, kR + 2, 1, 0, 1, 96};
  std::copy(head, head + 6, st_.begin());
  const std::string_view ver = "STROBEv1.0.2";
  std::copy(ver.begin(), ver.end(), st_.begin() + 6);
  Permute(st_);
  MetaAD(protocolLabel, false);
}

void Strobe128::RunF() {
  st_[pos_] ^= pos_begin_;
  st_[pos_ + 1] ^= 0x04;
  st_[kR + 1] ^= 0x80;
  Permute(st_);
  pos_ = 0;
  pos_begin_ = 0;
}

void Strobe128::Absorb(platform::ByteView data) {
  for (uint8_t b : data) {
    st_[pos_] ^= b;
    if (++pos_ == kR) RunF();
  }
}

void Strobe128::Overwrite(platform::ByteView data) {
  for (uint8_t b : data) {
    st_[pos_] = b;
    if (++pos_ == kR) RunF();
  }
}

void Strobe128::Squeeze(std::span<uint8_t> out) {
  for (uint8_t& b : out) {
    b = st_[pos_];
    st_[pos_] = 0;
    if (++pos_ == kR) RunF();
  }
}

void Strobe128::BeginOp(uint8_t flags, bool more) {
  if (more) {
    if (cur_flags_ != flags) throw std::logic_error("strobe: continued operation changed flags");
    return;
  }
  if (flags & kFlagT) throw std::logic_error("strobe: transport operations are not supported");
  const uint8_t oldBegin = pos_begin_;
  pos_begin_ = static_cast<uint8_t>(pos_ + 1);
  cur_flags_ = flags;
  const uint8_t op[2] = {oldBegin, flags};
  Absorb(op);
  if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) RunF();
}

void Strobe128::MetaAD(platform::ByteView data, bool more) {
  BeginOp(kFlagM | kFlagA, more);
  Absorb(data);
}

void Strobe128::AD(platform::ByteView data, bool more) {
  BeginOp(kFlagA, more);
  Absorb(data);
}

void Strobe128::PRF(std::span<uint8_t> out, bool more) {
  BeginOp(kFlagI | kFlagA | kFlagC, more);
  Squeeze(out);
}

void Strobe128::Key(platform::ByteView data, bool more) {
  BeginOp(kFlagA | kFlagC, more);
  Overwrite(data);
}

Transcript::Transcript(std::string_view label) : strobe_(Label("Merlin v1.0")) {
  AppendMessage("dom-sep", Label(label));
}

void Transcript::AppendMessage(std::string_view label, platform::ByteView message) {
  strobe_.MetaAD(Label(label), false);
  strobe_.MetaAD(U32LE(message.size()), true);
  strobe_.AD(message, false);
}

void Transcript::AppendU64(std::string_view label, uint64_t x) {
  std::array<uint8_t, 8> le;
  for (size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(x >> (8 * i));
  AppendMessage(label, le);
}

void Transcript::ChallengeBytes(std::string_view label, std::span<uint8_t> out) {
  strobe_.MetaAD(Label(label), false);
  strobe_.MetaAD(U32LE(out.size()), true);
  strobe_.PRF(out, false);
}

void Transcript::WitnessBytes(std::string_view label, platform::ByteView witness,
                              std::span<uint8_t> out) const {
  Strobe128 rng = strobe_;
  rng.MetaAD(Label(label), false);
  rng.MetaAD(U32LE(witness.size()), true);
  rng.Key(witness, false);
  std::array<uint8_t, 32> fresh;
  platform::crypto::RandomFill(fresh);
  rng.MetaAD(Label("rng"), false);
  rng.Key(fresh, false);
  rng.MetaAD(U32LE(out.size()), false);
  rng.PRF(out, false);
}

}  // namespace engine::crypto::sr25519
