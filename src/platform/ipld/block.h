// A block: bytes and the CID that names them. Immutable once made; copies share the bytes, so a
// block is cheap to pass around and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bytes.h"
#include "platform/cid/cid.h"
#include "platform/error.h"
#include "platform/shared_bytes.h"

namespace platform::ipld {

// Where a block's bytes lie in a file (or behind a URL) that an in-place ("no-copy") add read
// them from. A block carrying a position asks a file store to keep the position instead of the
// bytes; every other store ignores it.
struct PosInfo {
  uint64_t Offset = 0;
  std::string FullPath;
  bool IsURL = false;
};

class Block {
 public:
  Block() = default;
  // A block named by the version-0 CID of its bytes (dag-pb, SHA2-256).
  explicit Block(Bytes data);
  // A block with a CID given by the caller, who vouches for it (decoded from storage that was
  // checked when written, or built by a prefix's Sum).
  static Block WithCid(Bytes data, cid::Cid c);
  // The same over bytes shared with others (a buffer read from disk, a node's encoding).
  static Block WithCid(SharedBytes data, cid::Cid c);
  // A block whose CID is checked against its bytes: "data did not match given hash".
  static Result<Block> Checked(Bytes data, cid::Cid c);

  const cid::Cid& Cid() const { return cid_; }
  ByteView RawData() const { return data_.View(); }
  // The bytes as a shared buffer: nodes decoded from the block keep slices of it.
  const SharedBytes& SharedData() const { return data_; }
  size_t Size() const { return data_.size(); }
  // "[Block <cid>]".
  std::string String() const;

  // The position of the bytes in their source file, for no-copy adds; null otherwise.
  const PosInfo* Pos() const { return pos_.get(); }
  // The same block (bytes shared) carrying `pos`.
  Block WithPos(PosInfo pos) const;

 private:
  SharedBytes data_;
  cid::Cid cid_;
  std::shared_ptr<const PosInfo> pos_;
};

// Whether `data` hashes to `c` with c's own prefix.
bool Matches(ByteView data, const cid::Cid& c);

}  // namespace platform::ipld
