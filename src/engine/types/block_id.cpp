#include "engine/types/block_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "engine/crypto/tmhash/tmhash.h"
#include "engine/types/codec.h"
#include "platform/encoding/hex.h"

namespace engine::types {

platform::Result<void> ValidateHash(platform::ByteView h) {
  if (!h.empty() && h.size() != crypto::tmhash::Size) {
    return platform::Err(fmt::format("expected size to be {} bytes, got {} bytes",
                                     crypto::tmhash::Size, h.size()));
  }
  return {};
}

std::string Fingerprint(platform::ByteView b) {
  std::array<uint8_t, 6> fp{};
  std::copy_n(b.begin(), std::min(b.size(), fp.size()), fp.begin());
  return platform::encoding::HexEncodeUpper(fp);
}

std::string PartSetHeader::String() const { return fmt::format("{}:{}", Total, Fingerprint(Hash)); }

platform::Result<void> PartSetHeader::ValidateBasic() const {
  if (Total < 0) return platform::Err("negative Total");
  if (auto r = ValidateHash(Hash); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "Wrong Hash"));
  }
  return {};
}

std::string BlockID::Key() const {
  const platform::Bytes ph = PlainCdc().MustMarshalBinaryBare(PartsHeader);
  std::string key(Hash.begin(), Hash.end());
  key.append(ph.begin(), ph.end());
  return key;
}

platform::Result<void> BlockID::ValidateBasic() const {
  if (!ValidateHash(Hash)) return platform::Err("wrong Hash");
  if (auto r = PartsHeader.ValidateBasic(); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "wrong PartsHeader"));
  }
  return {};
}

bool BlockID::IsComplete() const {
  return Hash.size() == crypto::tmhash::Size && PartsHeader.Total > 0 &&
         PartsHeader.Hash.size() == crypto::tmhash::Size;
}

std::string BlockID::String() const {
  return fmt::format("{}:{}", Hash.String(), PartsHeader.String());
}

}  // namespace engine::types
