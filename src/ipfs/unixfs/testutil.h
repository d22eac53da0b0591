// Shared pieces of the UnixFS tests: an in-memory DAG service and chunk helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/dagservice.h"
#include "platform/chunker/chunker.h"
#include "platform/datastore/datastore.h"

namespace ipfs::unixfs::testutil {

inline std::shared_ptr<platform::blockstore::DAGService> MemDag() {
  auto bs = platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
  return std::make_shared<platform::blockstore::DAGService>(
      std::make_shared<platform::blockstore::BlockService>(bs, nullptr));
}

// A splitter that hands out the given chunks in order.
class ListSplitter final : public platform::chunker::Splitter {
 public:
  explicit ListSplitter(std::vector<platform::Bytes> chunks)
      : chunks_(std::move(chunks)), reader_(platform::Bytes{}) {}
  platform::Result<std::optional<platform::Bytes>> NextBytes() override {
    if (next_ >= chunks_.size()) return std::optional<platform::Bytes>{};
    return std::optional<platform::Bytes>(chunks_[next_++]);
  }
  platform::chunker::Reader& GetReader() override { return reader_; }

 private:
  std::vector<platform::Bytes> chunks_;
  size_t next_ = 0;
  platform::chunker::BytesReader reader_;
};

// `n` chunks of `size` bytes; chunk i is filled with the byte 'a' + i % 26.
inline std::vector<platform::Bytes> Chunks(size_t n, size_t size = 4) {
  std::vector<platform::Bytes> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(size, static_cast<uint8_t>('a' + i % 26));
  return out;
}

inline std::unique_ptr<platform::chunker::Splitter> Split(std::vector<platform::Bytes> chunks) {
  return std::make_unique<ListSplitter>(std::move(chunks));
}

}  // namespace ipfs::unixfs::testutil
