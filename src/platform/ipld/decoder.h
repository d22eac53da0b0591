// The block decoder registry: turns a block into a node by the codec of its CID. Each DAG
// service holds one; NewBlockDecoder gives one with the dag-pb, raw and dag-cbor decoders, and
// callers may register more before first use. Registering is not synchronised with decoding:
// fill the registry before sharing it; decoding is then safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/ipld/node.h"

namespace platform::ipld {

using DecodeBlockFunc = std::function<Result<std::shared_ptr<Node>>(const Block&)>;

class BlockDecoder {
 public:
  // Sets the decoder of `codec`, replacing any earlier one.
  void Register(uint64_t codec, DecodeBlockFunc f);
  // Decodes `b`; an unknown codec is "unrecognized object type: %d".
  Result<std::shared_ptr<Node>> Decode(const Block& b) const;

 private:
  std::map<uint64_t, DecodeBlockFunc> decoders_;
};

// A registry with the dag-pb, raw and dag-cbor decoders.
std::shared_ptr<BlockDecoder> NewBlockDecoder();
// The process-wide registry that DAG services use unless given their own: the three built-in
// decoders, plus what plugins register at start, before the first DAG service decodes.
std::shared_ptr<BlockDecoder> DefaultBlockDecoder();

}  // namespace platform::ipld
