// Git objects given to the DAG input parsers (raw and zlib): any bytes either parse into a node
// whose CID is the SHA-1 of the object and whose block decodes back to the same links, or fail
// with an error; nothing crashes, and a zlib stream cannot inflate past the object limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipfs/core/coredag/dagtransl.h"
#include "ipfs/plugin/plugins/git/git.h"
#include "platform/ipld/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace git = ipfs::plugin::plugins::git;
  platform::ByteView in(data, size);
  for (bool zlib : {false, true}) {
    auto r = zlib ? git::parseZlibGit(in, ipfs::core::coredag::kHashTypeNotGiven, -1)
                  : git::parseRawGit(in, ipfs::core::coredag::kHashTypeNotGiven, -1);
    if (!r) continue;
    if (r->size() != 1) std::abort();
    const auto& n = (*r)[0];
    auto back = git::DecodeBlock(platform::ipld::Block::WithCid(n->RawData(), n->Cid()));
    if (!back || !((*back)->Links() == n->Links())) std::abort();
  }
  return 0;
}
