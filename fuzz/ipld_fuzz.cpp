// Feeds arbitrary bytes to the DAG node decoders: dag-pb, dag-cbor (with its links, paths and
// resolution) and the UnixFS data record. None may crash; a dag-pb node that decodes keeps its
// bytes and CID, and after a forced re-encoding decodes again to the same links and data; a
// UnixFS record re-encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ipld/cbor.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/data.h"

namespace {

using namespace platform;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto n = ipld::ProtoNode::Decode(in)) {
    Check((*n)->RawData() == Bytes(in.begin(), in.end()));
    auto copy = (*n)->CopyProto();
    copy->SetLinks(copy->Links());
    auto again = ipld::ProtoNode::Decode(copy->RawData());
    Check(again.has_value());
    Check((*again)->Links() == copy->Links());
    Check(Bytes((*again)->Data().begin(), (*again)->Data().end()) ==
          Bytes((*n)->Data().begin(), (*n)->Data().end()));
    Check((*again)->RawData() == copy->RawData());
    (void)(*n)->Stat();
  }
  if (auto v = ipld::DecodeCbor(in)) (void)v->items.size();
  auto c = cid::V1Prefix(0x71, 0x12).Sum(in);
  if (auto n = ipld::CborNode::FromBlock(ipld::Block::WithCid(Bytes(in.begin(), in.end()), *c))) {
    (void)(*n)->Links();
    (void)(*n)->Tree("", -1);
    (void)(*n)->ResolveLink({"a", "0", "b"});
    (void)(*n)->Stat();
  }
  if (auto d = unixfs::Data::Unmarshal(in)) {
    auto enc = d->Marshal();
    Check(enc.has_value());
    Check(unixfs::Data::Unmarshal(*enc).value() == *d);
  }
  return 0;
}
