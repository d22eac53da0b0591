#include "engine/crypto/armor/armor.h"

#include <vector>

#include "platform/encoding/base64.h"

namespace engine::crypto::armor {

using platform::Bytes;
using platform::Err;

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kLineLength = 64;
constexpr const char* kCorrupt = "openpgp: invalid data: armor invalid";

// Splits into lines at "\n", dropping a "\r" before it and trailing blanks as OpenPGP readers do.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

uint32_t Crc24(platform::ByteView data) {
  uint32_t crc = 0xB704CE;
  for (uint8_t b : data) {
    crc ^= static_cast<uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string EncodeArmor(std::string_view blockType, const Headers& headers,
                        platform::ByteView data) {
  std::string out;
  out.append(kBegin).append(blockType).append(kDashes).push_back('\n');
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).push_back('\n');
  out.push_back('\n');
  const std::string body = platform::encoding::Base64Encode(data);
  for (size_t i = 0; i < body.size(); i += kLineLength) {
    out.append(body, i, kLineLength).push_back('\n');
  }
  const uint32_t crc = Crc24(data);
  const uint8_t crcBytes[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                               static_cast<uint8_t>(crc)};
  out.push_back('=');
  out.append(platform::encoding::Base64Encode(crcBytes)).push_back('\n');
  out.append(kEnd).append(blockType).append(kDashes);
  return out;
}

platform::Result<Armored> DecodeArmor(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  size_t i = 0;
  Armored a;
  for (; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.starts_with(kBegin) && l.ends_with(kDashes) && l.size() > kBegin.size() + kDashes.size()) {
      a.blockType = std::string(l.substr(kBegin.size(), l.size() - kBegin.size() - kDashes.size()));
      break;
    }
  }
  if (i == lines.size()) return Err("EOF");
  // Headers up to the empty line.
  for (++i;; ++i) {
    if (i == lines.size()) return Err(kCorrupt);
    const std::string_view l = lines[i];
    if (l.empty()) break;
    const size_t colon = l.find(": ");
    if (colon == std::string_view::npos) return Err(kCorrupt);
    a.headers[std::string(l.substr(0, colon))] = std::string(l.substr(colon + 2));
  }
  // Body lines up to the checksum line, then the END line.
  std::string body;
  std::string_view checksum;
  for (++i;; ++i) {
    if (i == lines.size()) return Err(kCorrupt);
    const std::string_view l = lines[i];
    if (l.starts_with('=')) {
      checksum = l.substr(1);
      ++i;
      break;
    }
    if (l.starts_with(kDashes)) return Err(kCorrupt);  // the checksum line is required
    body.append(l);
  }
  if (i >= lines.size() || lines[i] != std::string(kEnd) + a.blockType + std::string(kDashes)) {
    return Err(kCorrupt);
  }
  auto data = platform::encoding::Base64Decode(body);
  if (!data) return Err(kCorrupt);
  auto crc = platform::encoding::Base64Decode(checksum);
  if (!crc || crc->size() != 3) return Err(kCorrupt);
  const uint32_t want = (uint32_t((*crc)[0]) << 16) | (uint32_t((*crc)[1]) << 8) | (*crc)[2];
  if (want != Crc24(*data)) return Err(kCorrupt);
  a.data = std::move(*data);
  return a;
}

}  // namespace engine::crypto::armor
