#include "platform/ipld/block.h"

namespace platform::ipld {

Block::Block(Bytes data) {
  cid_ = cid::V0Prefix().Sum(data).value();
  data_ = SharedBytes(std::move(data));
}

Block Block::WithCid(Bytes data, cid::Cid c) { return WithCid(SharedBytes(std::move(data)), std::move(c)); }

Block Block::WithCid(SharedBytes data, cid::Cid c) {
  Block b;
  b.data_ = std::move(data);
  b.cid_ = std::move(c);
  return b;
}

Result<Block> Block::Checked(Bytes data, cid::Cid c) {
  if (!Matches(data, c)) return Err("data did not match given hash");
  return WithCid(std::move(data), std::move(c));
}

Block Block::WithPos(PosInfo pos) const {
  Block b = *this;
  b.pos_ = std::make_shared<const PosInfo>(std::move(pos));
  return b;
}

std::string Block::String() const { return "[Block " + cid_.String() + "]"; }

bool Matches(ByteView data, const cid::Cid& c) {
  if (!c.Defined()) return false;
  auto sum = c.GetPrefix().Sum(data);
  return sum && *sum == c;
}

}  // namespace platform::ipld
