#include "engine/crypto/merkle/proof_key_path.h"

#include <fmt/format.h>

#include "platform/encoding/hex.h"

namespace engine::crypto::merkle {

using platform::Bytes;
using platform::Err;
using platform::Result;

namespace {

// Characters a URL path segment carries unescaped.
bool Unreserved(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

std::string PathEscape(platform::ByteView b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(b.size());
  for (uint8_t c : b) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses PathEscape; "+" stays "+". A "%" not followed by two hexadecimal digits fails with
// `invalid URL escape "%zz"` (the escape as far as it goes).
Result<Bytes> PathUnescape(std::string_view s) {
  Bytes out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(static_cast<uint8_t>(s[i]));
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Err(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace

KeyPath KeyPath::AppendKey(platform::ByteView name, keyEncoding enc) const {
  KeyPath p = *this;
  p.keys_.push_back(Key{Bytes(name.begin(), name.end()), enc});
  return p;
}

std::string KeyPath::String() const {
  std::string out;
  for (const Key& k : keys_) {
    switch (k.enc) {
      case keyEncoding::KeyEncodingURL:
        out += "/" + PathEscape(k.name);
        break;
      case keyEncoding::KeyEncodingHex:
        out += "/x:" + platform::encoding::HexEncodeUpper(k.name);
        break;
      default:
        throw platform::Panic("unexpected key encoding type");
    }
  }
  return out;
}

Result<std::vector<Bytes>> KeyPathToKeys(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return Err("key path string must start with a forward slash '/'");
  }
  std::vector<Bytes> keys;
  std::string_view rest = path.substr(1);
  for (size_t i = 0;; ++i) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.starts_with("x:")) {
      auto b = platform::encoding::HexDecode(part.substr(2));
      if (!b) {
        return Err(platform::Error::Wrap(
            b.error(), fmt::format("decoding hex-encoded part #{}: /{}", i, part)));
      }
      keys.push_back(std::move(*b));
    } else {
      auto b = PathUnescape(part);
      if (!b) {
        return Err(platform::Error::Wrap(
            b.error(), fmt::format("decoding url-encoded part #{}: /{}", i, part)));
      }
      keys.push_back(std::move(*b));
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return keys;
}

}  // namespace engine::crypto::merkle
