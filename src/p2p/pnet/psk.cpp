#include "p2p/pnet/psk.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "p2p/core/pnet/pnet.h"
#include "platform/crypto/keccak.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace p2p::pnet {

using platform::ByteView;
using platform::Result;

namespace {

constexpr size_t kBlock = 64;

std::unexpected<platform::Error> Fail(std::string_view text) {
  return std::unexpected(core::pnet::NewError(text));
}

// The next line of `in` from `pos` without its "\n" (and a "\r" before it); none when no
// "\n" follows.
std::optional<std::string_view> ReadLine(std::string_view in, size_t& pos) {
  auto nl = in.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  auto line = in.substr(pos, nl - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

Result<PSK> DecodeV1PSK(ByteView in) {
  if (sodium_init() < 0) return Fail("libsodium failed to start");
  std::string_view text = platform::AsStringView(in);
  size_t pos = 0;
  auto header = ReadLine(text, pos);
  if (!header) return Fail("could not read the key file header");
  if (*header != kPathPSKv1) {
    // What the file holds instead is not shown: it may be some other, secret file.
    return Fail("expected file header " + std::string(kPathPSKv1));
  }
  auto encoding = ReadLine(text, pos);
  if (!encoding) return Fail("could not read the key encoding");
  PSK key{};
  std::string_view rest = text.substr(pos);
  if (*encoding == "/bin/") {
    if (rest.size() < key.size()) return Fail("key is shorter than 32 bytes");
    std::memcpy(key.data(), rest.data(), key.size());
    return key;
  }
  const bool hex = *encoding == "/base16/";
  if (!hex && *encoding != "/base64/") {
    return Fail("unknown encoding: " + std::string(encoding->substr(0, 16)));
  }
  // The key is the first 64 hexadecimal digits or 44 base64 characters (base64 may be
  // broken across lines); what follows them is not part of it.
  const size_t want = hex ? 64 : 44;
  std::string digits;
  for (size_t i = 0; i < rest.size() && digits.size() < want; ++i) {
    char c = rest[i];
    if (!hex && (c == '\r' || c == '\n')) continue;
    if (!(hex ? IsHexDigit(c) : IsBase64Char(c))) break;
    digits.push_back(c);
  }
  if (digits.size() < want) {
    sodium_memzero(digits.data(), digits.size());
    return Fail(hex ? "key is not 64 hexadecimal digits" : "key is not 44 base64 characters");
  }
  auto decoded = hex ? platform::encoding::HexDecode(digits) : platform::encoding::Base64Decode(digits);
  sodium_memzero(digits.data(), digits.size());
  if (!decoded || decoded->size() != key.size()) return Fail("key does not decode to 32 bytes");
  std::copy(decoded->begin(), decoded->end(), key.begin());
  sodium_memzero(decoded->data(), decoded->size());
  return key;
}

std::string EncodeV1PSK(const PSK& key) {
  return std::string(kPathPSKv1) + "\n/base16/\n" + platform::encoding::HexEncode(key) + "\n";
}

platform::Bytes Fingerprint(const PSK& key) {
  if (sodium_init() < 0) return {};
  // The key goes through Salsa20 before the hash, so the hash never sees the key itself.
  uint8_t stream[64] = {};
  static constexpr uint8_t kNonce[crypto_stream_salsa20_NONCEBYTES] = {'f', 'i', 'n', 'p', 'r', 'i', 'n', 't'};
  crypto_stream_salsa20(stream, sizeof stream, kNonce, key.data());
  platform::crypto::KeccakSponge shake128(168, 0x1f);
  shake128.Absorb(ByteView(stream, sizeof stream));
  platform::Bytes out(16);
  shake128.Squeeze(out);
  sodium_memzero(stream, sizeof stream);
  return out;
}

XSalsa20Stream::XSalsa20Stream(const PSK& key, std::span<const uint8_t, kNonceSize> nonce) : key_(key) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

XSalsa20Stream::~XSalsa20Stream() { sodium_memzero(key_.data(), key_.size()); }

void XSalsa20Stream::XORKeyStream(std::span<uint8_t> out, ByteView in) {
  size_t done = 0;
  // Finish a block begun by an earlier call.
  if (size_t offset = pos_ % kBlock; offset != 0 && !in.empty()) {
    uint8_t block[kBlock] = {};
    crypto_stream_xsalsa20_xor_ic(block, block, kBlock, nonce_.data(), pos_ / kBlock, key_.data());
    size_t take = std::min(in.size(), kBlock - offset);
    for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ block[offset + i];
    done = take;
    pos_ += take;
  }
  if (done < in.size()) {
    crypto_stream_xsalsa20_xor_ic(out.data() + done, in.data() + done, in.size() - done, nonce_.data(),
                                  pos_ / kBlock, key_.data());
    pos_ += in.size() - done;
  }
}

}  // namespace p2p::pnet
