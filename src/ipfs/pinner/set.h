// Pin-set storage: a set of CIDs stored as a tree of dag-pb nodes. Each node's byte field is a
// varint length and a `Set` header {version 1, fanout 256, seed = depth}; its links are 256
// bucket links (emptyKey for an empty bucket) and then, for a flat node, up to 8192 item links
// sorted by the CIDs' bytes. A larger set spreads its items over child nodes by FNV-1a of the
// seed and the CID. Every node written or read is reported to an observer, so the pinner can
// protect the pin state itself. No locks: the pinner calls these under its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/blockstore/dagservice.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::pinner {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::blockstore::DAGService;
namespace ipld = platform::ipld;
namespace cid = platform::cid;
namespace cc = platform::concurrency;

inline constexpr uint32_t defaultFanout = 256;
inline constexpr size_t maxItems = 8192;

// The CID of the dag-pb node without data and links, QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n.
const cid::Cid& emptyKey();

// The header record "ipfs.pin.Set".
struct Set {
  uint32_t Version = 0;
  uint32_t Fanout = 0;
  uint32_t Seed = 0;

  // All three fields, also when 0: 08 version 10 fanout 1D seed (little-endian).
  Bytes Marshal() const;
  // Unrecognised fields are skipped. Errors: "proto: Set: wiretype end group for non-group",
  // "proto: Set: illegal tag %d (wire type %d)", "proto: wrong wireType = %d for field
  // Version|Fanout|Seed", "proto: integer overflow", "unexpected EOF", and the skipping errors.
  static Result<Set> Unmarshal(ByteView data);
  friend bool operator==(const Set&, const Set&) = default;
};

using keyObserver = std::function<void(const cid::Cid&)>;
using walkerFunc = std::function<Result<void>(size_t index, const ipld::Link& link)>;

// FNV-1a 32 over the seed (little-endian) and the CID's bytes.
uint32_t hash(uint32_t seed, const cid::Cid& c);

// Stores `cids` as a set; the top node is stored and reported too.
Result<std::shared_ptr<ipld::ProtoNode>> storeSet(const cc::Context& ctx, DAGService& ds,
                                                  const std::vector<cid::Cid>& cids,
                                                  const keyObserver& internalKeys);

// The CIDs of the set linked from `root` as `name`, node by node ("no link by that name" when
// the root has no such link).
Result<std::vector<cid::Cid>> loadSet(const cc::Context& ctx, DAGService& ds,
                                      const ipld::ProtoNode& root, const std::string& name,
                                      const keyObserver& internalKeys);

// The header of a set node; "invalid Set header length", "impossibly large Set header
// length", "unsupported Set version: %d", "impossibly large Fanout", or the decoder's error.
Result<Set> readHdr(const ipld::ProtoNode& n);
void writeHdr(ipld::ProtoNode& n, const Set& hdr);

}  // namespace ipfs::pinner
