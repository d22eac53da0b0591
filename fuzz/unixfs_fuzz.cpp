// Feeds arbitrary bytes, as a dag-pb node, to the UnixFS readers of stored nodes: the file
// reader (open, read, seek), the HAMT shard (open, find, list, write back) and the directory
// opener. Children are looked up in an empty store, so every fetch fails; nothing may crash
// or read past what the node holds.
#include <cstddef>
#include <cstdint>

#include "ipfs/unixfs/hamt/hamt.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "ipfs/unixfs/io/directory.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/datastore/datastore.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cc = platform::concurrency;
  auto decoded = platform::ipld::ProtoNode::Decode(platform::ByteView(data, size));
  if (!decoded) return 0;
  std::shared_ptr<platform::ipld::Node> node = *decoded;
  // A fresh store per input: shard writes land in it, and a shared one would grow run by run.
  auto ds = std::make_shared<platform::blockstore::DAGService>(
      std::make_shared<platform::blockstore::BlockService>(
          platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>()),
          nullptr));
  auto ctx = cc::Background();
  (void)platform::unixfs::ReadUnixFSNodeData(*node);
  if (auto f = platform::unixfs::ExtractFSNode(*node)) {
    (void)platform::unixfs::size(f->Record());
    (void)f->GetBytes();
  }
  if (auto r = ipfs::unixfs::io::NewDagReader(ctx, node, ds)) {
    uint8_t buf[64];
    (void)(*r)->Read(buf);
    (void)(*r)->Seek(3, 0);
    (void)(*r)->Read(buf);
    (void)(*r)->Seek(-1, 2);
  }
  if (auto s = ipfs::unixfs::hamt::Shard::NewHamtFromDag(ds, node)) {
    (void)(*s)->Find(ctx, "a");
    (void)(*s)->Remove(ctx, "b");
    (void)(*s)->Node();
  }
  if (auto d = ipfs::unixfs::io::NewDirectoryFromNode(ds, node)) {
    (void)(*d)->ForEachLink(ctx, [](const platform::ipld::Link&) { return platform::Result<void>{}; });
    (void)(*d)->Find(ctx, "x");
  }
  return 0;
}
