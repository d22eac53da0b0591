// Feeds arbitrary bytes to the import of a tar archive as a tar DAG, and streams back what was
// imported: either may fail, neither may crash, and memory follows the bytes given.
//
// Random bytes almost never carry a header's checksum, so most runs would end at the first
// header; the mutator below writes the checksums of the headers it can find.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipfs/tar/format.h"
#include "ipfs/tar/ustar.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/dagservice.h"
#include "platform/datastore/datastore.h"
#include "platform/http/body_reader.h"

#ifdef ZULN_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// The size field of a header block as the reader takes it, octal or base-256; -1 when it reads
// as neither.
int64_t HeaderSize(const uint8_t* b) {
  const uint8_t* f = b + 124;
  constexpr int kLen = 12;
  int64_t x = 0;
  if (f[0] & 0x80) {
    x = f[0] & 0x3f;
    for (int i = 1; i < kLen; ++i) {
      if (x > (int64_t{1} << 54)) return -1;
      x = x << 8 | f[i];
    }
    return x;
  }
  int i = 0;
  while (i < kLen && (f[i] == ' ' || f[i] == 0)) ++i;
  for (; i < kLen && f[i] != ' ' && f[i] != 0; ++i) {
    if (f[i] < '0' || f[i] > '7' || x > (int64_t{1} << 58)) return -1;
    x = x * 8 + (f[i] - '0');
  }
  return x;
}

}  // namespace

// After each of libFuzzer's own mutations the headers are walked as the reader walks them, one
// block and then the blocks of its content, and each gets its checksum as a writer computes
// it. One mutation in eight is left as it came, so that bad checksums stay covered.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  constexpr size_t kBlock = ipfs::tar::kBlockSize;
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (seed % 8 == 0) return size;
  for (size_t pos = 0; size - pos >= kBlock;) {
    uint8_t* b = data + pos;
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; ++i) zero = b[i] == 0;
    if (zero) break;
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += b[i];
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(b + 148, text, 6);
    b[154] = 0;
    const char type = char(b[156]);
    int64_t n = HeaderSize(b);
    if (n < 0 || n > int64_t(size)) break;
    if (type == ipfs::tar::TypeLink || type == ipfs::tar::TypeSymlink || type == ipfs::tar::TypeChar ||
        type == ipfs::tar::TypeBlock || type == ipfs::tar::TypeDir || type == ipfs::tar::TypeFifo) {
      n = 0;
    }
    pos += kBlock + (size_t(n) + kBlock - 1) / kBlock * kBlock;
    if (pos > size) break;
  }
  return size;
}
#endif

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
