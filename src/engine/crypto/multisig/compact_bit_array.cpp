#include "engine/crypto/multisig/compact_bit_array.h"

#include <re2/re2.h>

#include "platform/amino/wire.h"

namespace engine::crypto::multisig {

std::optional<CompactBitArray> NewCompactBitArray(int bits) {
  if (bits <= 0) return std::nullopt;
  CompactBitArray ba;
  ba.ExtraBitsStored = static_cast<uint8_t>(bits % 8);
  ba.Elems.assign(static_cast<size_t>((bits + 7) / 8), 0);
  return ba;
}

int CompactBitArray::Size() const {
  if (Elems.empty()) return 0;
  if (ExtraBitsStored == 0) return static_cast<int>(Elems.size()) * 8;
  return static_cast<int>(Elems.size() - 1) * 8 + ExtraBitsStored;
}

// A decoded array may claim more extra bits than a byte holds, making Size() reach past Elems;
// such positions are never stored.
bool CompactBitArray::GetIndex(int i) const {
  if (i < 0 || i >= Size() || static_cast<size_t>(i >> 3) >= Elems.size()) return false;
  return (Elems[static_cast<size_t>(i >> 3)] & (uint8_t(1) << (7 - (i % 8)))) != 0;
}

bool CompactBitArray::SetIndex(int i, bool v) {
  if (i < 0 || i >= Size() || static_cast<size_t>(i >> 3) >= Elems.size()) return false;
  const uint8_t mask = uint8_t(1) << (7 - (i % 8));
  auto& b = Elems[static_cast<size_t>(i >> 3)];
  b = v ? (b | mask) : (b & ~mask);
  return true;
}

int CompactBitArray::NumTrueBitsBefore(int index) const {
  int n = 0;
  const int end = std::min(index, Size());
  for (int i = 0; i < end; ++i) n += GetIndex(i) ? 1 : 0;
  return n;
}

std::string StringIndented(const std::optional<CompactBitArray>& ba, std::string_view indent) {
  if (!ba) return "nil-BitArray";
  return ba->StringIndented(indent);
}

std::string CompactBitArray::StringIndented(std::string_view indent) const {
  std::vector<std::string> lines;
  std::string bits;
  const int size = Size();
  for (int i = 0; i < size; ++i) {
    bits += GetIndex(i) ? 'x' : '_';
    if (i % 100 == 99) {
      lines.push_back(std::move(bits));
      bits.clear();
    }
    if (i % 10 == 9) bits += indent;
    if (i % 50 == 49) bits += indent;
  }
  if (!bits.empty()) lines.push_back(std::move(bits));
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += indent;
    joined += lines[i];
  }
  return "BA{" + std::to_string(size) + ":" + joined + "}";
}

platform::Result<std::string> CompactBitArray::MarshalJSON() const {
  std::string s = "\"";
  for (int i = 0, n = Size(); i < n; ++i) s += GetIndex(i) ? 'x' : '_';
  return s + "\"";
}

platform::Result<void> CompactBitArray::UnmarshalJSON(std::string_view text) {
  if (text == "null") {
    *this = CompactBitArray{};
    return {};
  }
  static const auto* re = new RE2("\\A\"([_x]*)\"\\z");
  std::string bits;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re, &bits)) {
    return platform::Err("bitArray in JSON should be a string of format \"\\\\A\\\"([_x]*)\\\"\\\\z\" but got " +
                         std::string(text));
  }
  auto ba = NewCompactBitArray(static_cast<int>(bits.size()));
  CompactBitArray out = ba ? *ba : CompactBitArray{};
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == 'x') out.SetIndex(static_cast<int>(i), true);
  }
  *this = std::move(out);
  return {};
}

platform::Bytes CompactBitArray::CompactMarshal() const {
  const int size = Size();
  if (size <= 0) return platform::ToBytes("null");
  platform::Bytes out;
  platform::amino::PutUvarint(out, static_cast<uint64_t>(size));
  platform::Append(out, Elems);
  return out;
}

}  // namespace engine::crypto::multisig
