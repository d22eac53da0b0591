// Git objects as DAG nodes (codec "git-raw", 0x78): a stored block is the object's bytes as git
// keeps them before compression ("<type> <size>\0<content>"), named by the SHA-1 of those bytes.
// Trees link to their entries by name, commits to their tree ("tree") and parents ("parents/0",
// ...), tags to their object ("object"); blobs have no links.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ipld/block.h"
#include "platform/ipld/node.h"

namespace ipfs::plugin::plugins::git {

using platform::Result;

// Parses one object. Errors name what is malformed ("git object: ...").
Result<std::shared_ptr<platform::ipld::Node>> ParseObject(platform::ByteView raw);
// The block decoder of the codec.
Result<std::shared_ptr<platform::ipld::Node>> DecodeBlock(const platform::ipld::Block& b);

// Input parsers: the hash type must be "not given" or SHA-1 ("unsupported mhType %d") and the
// length "not given" or 20 ("invalid mhLen %d").
Result<std::vector<std::shared_ptr<platform::ipld::Node>>> parseRawGit(platform::ByteView input,
                                                                       uint64_t mhType, int mhLen);
// The same over a zlib stream (RFC 1950), as git stores loose objects.
Result<std::vector<std::shared_ptr<platform::ipld::Node>>> parseZlibGit(platform::ByteView input,
                                                                        uint64_t mhType, int mhLen);

}  // namespace ipfs::plugin::plugins::git
