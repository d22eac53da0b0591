// Decoders of the engine records' Amino binary form (bare, no length prefix), for bytes that
// come from peers and from storage. Every read is bounds-checked; a malformed input gives an
// error naming what was being read and nothing is half-returned. Decoded records re-encode to
// the canonical form (zero values left out). A time field that is left out decodes as
// 1970-01-01T00:00:00Z (the instant whose encoding is empty), as the Amino runtime does. Pure functions; any thread.
#pragma once

#include <memory>

#include "engine/types/block.h"
#include "engine/types/commit.h"
#include "engine/types/vote.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::types {

platform::Result<Vote> UnmarshalVote(platform::ByteView bz);
platform::Result<std::shared_ptr<Commit>> UnmarshalCommit(platform::ByteView bz);
platform::Result<Header> UnmarshalHeader(platform::ByteView bz);
// An evidence value with its registered prefix bytes (as in a block's evidence list).
platform::Result<EvidencePtr> UnmarshalEvidence(platform::ByteView bz);
platform::Result<std::shared_ptr<Block>> UnmarshalBlock(platform::ByteView bz);
platform::Result<BlockMeta> UnmarshalBlockMeta(platform::ByteView bz);

}  // namespace engine::types
