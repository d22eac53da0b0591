// A block: bytes and the CID that names them. Immutable once made; copies share the bytes, so a
// block is cheap to pass around and safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "platform/bytes.h"
#include "platform/cid/cid.h"
#include "platform/error.h"

namespace platform::ipld {

class Block {
 public:
  Block() = default;
  // A block named by the version-0 CID of its bytes (dag-pb, SHA2-256).
  explicit Block(Bytes data);
  // A block with a CID given by the caller, who vouches for it (decoded from storage that was
  // checked when written, or built by a prefix's Sum).
  static Block WithCid(Bytes data, cid::Cid c);
  // A block whose CID is checked against its bytes: "data did not match given hash".
  static Result<Block> Checked(Bytes data, cid::Cid c);

  const cid::Cid& Cid() const { return cid_; }
  ByteView RawData() const;
  size_t Size() const { return data_ ? data_->size() : 0; }
  // "[Block <cid>]".
  std::string String() const;

 private:
  std::shared_ptr<const Bytes> data_;
  cid::Cid cid_;
};

// Whether `data` hashes to `c` with c's own prefix.
bool Matches(ByteView data, const cid::Cid& c);

}  // namespace platform::ipld
