// Feeds arbitrary bytes to the file store as a stored entry: the DataObj decoder, then the
// listing, verification and read of the entry. A damaged entry must give status 20 or an error,
// never a crash, and a decoded entry re-encodes to bytes that decode to the same entry. No file
// or URL is read: both kinds of reference are turned off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/datastore/datastore.h"
#include "platform/filestore/filestore.h"
#include "platform/ipld/raw.h"

namespace {

using namespace platform;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto d = filestore::DecodeDataObj(in);
  if (d) {
    auto again = filestore::DecodeDataObj(filestore::EncodeDataObj(*d));
    Check(again.has_value() && again->FilePath == d->FilePath && again->Offset == d->Offset &&
          again->Size == d->Size);
  }
  auto ds = std::make_shared<datastore::MapDatastore>();
  auto fm = std::make_shared<filestore::FileManager>(ds, "/nonexistent-root");
  filestore::Filestore store(blockstore::NewBlockstore(std::make_shared<datastore::MapDatastore>()), fm);
  ipld::RawNode leaf(ToBytes("leaf"));
  Check(ds->Put(datastore::Key("/filestore").Child(datastore::Key(
                    blockstore::CidToDsKey(leaf.Cid()).BaseNamespace())),
                in)
            .has_value());
  auto v = filestore::Verify(store, leaf.Cid());
  Check(v.status == filestore::Status::OtherError);
  Check(!store.Get(leaf.Cid()).has_value());
  auto it = filestore::VerifyAll(store, true);
  Check(it.has_value());
  while (auto e = (*it)()) Check(e->status == filestore::Status::OtherError);
  return 0;
}
