// ASCII armour of binary data (OpenPGP, RFC 4880 section 6.2): a BEGIN line with a block type,
// "Name: value" header lines, an empty line, the Base64 body in lines of 64 characters, a
// CRC-24 checksum line and the matching END line. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto::armor {

using Headers = std::map<std::string, std::string>;

// The armoured text, headers in name order, with no line break after the END line.
std::string EncodeArmor(std::string_view blockType, const Headers& headers,
                        platform::ByteView data);

struct Armored {
  std::string blockType;
  Headers headers;
  platform::Bytes data;
};

// Reads the first armour block of `text` (text before it is skipped). A text without a block
// fails with "EOF"; a malformed block, a bad Base64 body or a checksum that does not match
// fails with "openpgp: invalid data: armor invalid".
platform::Result<Armored> DecodeArmor(std::string_view text);

// The OpenPGP CRC-24 of `data`.
uint32_t Crc24(platform::ByteView data);

}  // namespace engine::crypto::armor
