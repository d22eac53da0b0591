#include "chain/util/complain_id.h"

#include <chrono>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace chain::util {

std::string CreateComplainIdAt(std::string_view account, int64_t unixNanos) {
  const std::string text = std::string(account) + std::to_string(unixNanos);
  return platform::encoding::HexEncode(platform::crypto::Md5(platform::ToBytes(text)));
}

std::string CreateComplainId(std::string_view account) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return CreateComplainIdAt(account, now.count());
}

}  // namespace chain::util
