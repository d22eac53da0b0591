// Key paths: the keys a chain of proof operations proves, outermost first, with a text form
// such as "/acc/x:01AB". Each key is written URL-escaped as a path segment, or as "x:" and
// upper-case hexadecimal. Values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto::merkle {

enum class keyEncoding : int { KeyEncodingURL = 0, KeyEncodingHex = 1 };

class KeyPath {
 public:
  struct Key {
    platform::Bytes name;
    keyEncoding enc = keyEncoding::KeyEncodingURL;
  };

  // The path with the key added at its end.
  KeyPath AppendKey(platform::ByteView name, keyEncoding enc) const;
  // "/" and the encoded name per key; the empty path gives "". An encoding other than the two
  // above raises a Panic ("unexpected key encoding type").
  std::string String() const;
  const std::vector<Key>& Keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
};

// Splits a path text into keys, in order; every part after the first "/" is one key (empty
// parts included). Parts starting with "x:" are hexadecimal, the rest URL-escaped.
platform::Result<std::vector<platform::Bytes>> KeyPathToKeys(std::string_view path);

}  // namespace engine::crypto::merkle
