#include "engine/types/block_id.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/types/field_writer.h"
#include "platform/encoding/hex.h"

namespace engine::types {

platform::Result<void> ValidateHash(platform::ByteView h) {
  if (!h.empty() && h.size() != 32) {
    return platform::Err(fmt::format("expected size to be {} bytes, got {} bytes", 32, h.size()));
  }
  return {};
}

std::string Fingerprint(platform::ByteView b) {
  platform::Bytes f(6, 0);
  std::copy_n(b.begin(), std::min<size_t>(6, b.size()), f.begin());
  return platform::encoding::HexEncodeUpper(f);
}

std::string PartSetHeader::String() const { return fmt::format("{}:{}", Total, Fingerprint(Hash)); }

platform::Result<void> PartSetHeader::ValidateBasic() const {
  if (Total < 0) return platform::Err("negative Total");
  if (auto r = ValidateHash(Hash); !r) return platform::Err(platform::Error::Wrap(r.error(), "Wrong Hash"));
  return {};
}

void PartSetHeader::AppendTo(platform::Bytes& out) const {
  FieldWriter w(out);
  w.Int(1, Total);
  w.ByteString(2, Hash);
}

std::string BlockID::Key() const {
  platform::Bytes out(Hash.begin(), Hash.end());
  PartsHeader.AppendTo(out);
  return std::string(out.begin(), out.end());
}

platform::Result<void> BlockID::ValidateBasic() const {
  if (!ValidateHash(Hash)) return platform::Err("wrong Hash");
  if (auto r = PartsHeader.ValidateBasic(); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "wrong PartsHeader"));
  }
  return {};
}

std::string BlockID::String() const {
  return fmt::format("{}:{}", platform::encoding::HexEncodeUpper(Hash), PartsHeader.String());
}

void BlockID::AppendTo(platform::Bytes& out) const {
  FieldWriter w(out);
  w.ByteString(1, Hash);
  w.Record(2, [&](platform::Bytes& o) { PartsHeader.AppendTo(o); });
}

}  // namespace engine::types
