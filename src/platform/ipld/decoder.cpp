#include "platform/ipld/decoder.h"

#include <fmt/format.h>

#include "platform/ipld/cbor.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"

namespace platform::ipld {

namespace mf = platform::multiformats;

void BlockDecoder::Register(uint64_t codec, DecodeBlockFunc f) { decoders_[codec] = std::move(f); }

Result<std::shared_ptr<Node>> BlockDecoder::Decode(const Block& b) const {
  auto it = decoders_.find(b.Cid().Codec());
  if (it == decoders_.end()) {
    return Err(fmt::format("unrecognized object type: {}", b.Cid().Codec()));
  }
  return it->second(b);
}

std::shared_ptr<BlockDecoder> NewBlockDecoder() {
  auto d = std::make_shared<BlockDecoder>();
  d->Register(mf::kCodecDagProtobuf, [](const Block& b) -> Result<std::shared_ptr<Node>> {
    auto n = ProtoNode::FromBlock(b);
    if (!n) return std::unexpected(n.error());
    return std::shared_ptr<Node>(std::move(*n));
  });
  d->Register(mf::kCodecRaw, [](const Block& b) -> Result<std::shared_ptr<Node>> {
    return std::shared_ptr<Node>(RawNode::FromBlock(b));
  });
  d->Register(mf::kCodecDagCBOR, [](const Block& b) -> Result<std::shared_ptr<Node>> {
    auto n = CborNode::FromBlock(b);
    if (!n) return std::unexpected(n.error());
    return std::shared_ptr<Node>(std::move(*n));
  });
  return d;
}

std::shared_ptr<BlockDecoder> DefaultBlockDecoder() {
  static const auto* d = new std::shared_ptr<BlockDecoder>(NewBlockDecoder());
  return *d;
}

}  // namespace platform::ipld
