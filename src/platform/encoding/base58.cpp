#include "platform/encoding/base58.h"

#include <array>

#include "platform/encoding/internal.h"

namespace platform::encoding {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

}  // namespace

// Schoolbook base conversion, quadratic in the length: the texts are short (identities and
// identifiers), so the simple form is fast enough.
std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.37
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1);
  size_t used = 0;  // digits in use, least significant at the back
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t k = 0;
    for (auto it = digits.rbegin(); (carry != 0 || k < used) && it != digits.rend(); ++it, ++k) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = k;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (size_t i = digits.size() - used; i < digits.size(); ++i) out.push_back(kAlphabet[digits[i]]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58) / log(256) < 0.733
  std::vector<uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1);
  size_t used = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    int8_t d = kReverse[static_cast<uint8_t>(text[i])];
    if (d < 0) {
      return Err("invalid base58 digit (" + internal::QuoteByte(static_cast<uint8_t>(text[i])) +
                 ")");
    }
    uint32_t carry = static_cast<uint32_t>(d);
    size_t k = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || k < used) && it != bytes.rend(); ++it, ++k) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = k;
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

}  // namespace platform::encoding
