// Feeds arbitrary bytes to the import of a tar archive as a tar DAG, and streams back what was
// imported: either may fail, neither may crash, and memory follows the bytes given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipfs/tar/format.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/dagservice.h"
#include "platform/datastore/datastore.h"
#include "platform/http/body_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bs = platform::blockstore;
  auto dag = std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(
      bs::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>()), nullptr));
  platform::http::StringBodyReader in(std::string(reinterpret_cast<const char*>(data), size));
  auto root = ipfs::tar::ImportTar(platform::concurrency::Background(), in, dag);
  if (!root) return 0;
  auto out = ipfs::tar::ExportTar(platform::concurrency::Background(), *root, dag);
  if (!out) std::abort();  // an imported root is always a tarchive
  char buf[4096];
  for (;;) {
    auto n = (*out)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
