// Feeds arbitrary bytes to the pin-set header decoder, alone and as the byte field of a set
// node with a varying number of links. Nothing may crash; a header that decodes re-encodes to
// bytes that decode to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipfs/pinner/set.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipfs::pinner;
  platform::ByteView in(data, size);
  if (auto s = Set::Unmarshal(in)) {
    auto again = Set::Unmarshal(s->Marshal());
    Check(again.has_value() && *again == *s);
  }
  if (size == 0) return 0;
  // The first byte picks the link count; the rest is the node's byte field.
  ipld::ProtoNode n;
  n.SetData(platform::Bytes(in.begin() + 1, in.end()));
  n.SetLinks(std::vector<ipld::Link>(data[0] * 2, ipld::Link{"", 0, emptyKey()}));
  if (auto h = readHdr(n)) Check(h->Version == 1 && h->Fanout <= n.Links().size());
  return 0;
}
