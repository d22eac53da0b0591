// Record validation for the value stores of the routing layer: a validator accepts or refuses
// a record for its key and picks the best of several records for one key.
//
// Keys are "/<namespace>/<rest>". "/pk/<multihash>" holds a public key whose hash is the key;
// other namespaces (such as "/ipns/") are served by the validators their owners register.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::record {

using platform::Result;

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<void> Validate(std::string_view key, platform::ByteView value) = 0;
  // The index of the best of `values` for `key`.
  virtual Result<int> Select(std::string_view key, const std::vector<platform::Bytes>& values) = 0;
};

// "/pk/<multihash>": the value must be a marshalled public key whose peer ID is the multihash.
class PublicKeyValidator final : public Validator {
 public:
  Result<void> Validate(std::string_view key, platform::ByteView value) override;
  Result<int> Select(std::string_view, const std::vector<platform::Bytes>&) override { return 0; }
};

// Dispatches on the first path component of the key; unknown namespaces are refused with
// "invalid record keytype".
class NamespacedValidator final : public Validator {
 public:
  std::map<std::string, std::shared_ptr<Validator>, std::less<>> namespaces;
  Result<void> Validate(std::string_view key, platform::ByteView value) override;
  Result<int> Select(std::string_view key, const std::vector<platform::Bytes>& values) override;
};

// The namespace and the rest of "/<ns>/<rest>"; "invalid record keytype" otherwise.
Result<std::pair<std::string_view, std::string_view>> SplitKey(std::string_view key);

}  // namespace p2p::record
