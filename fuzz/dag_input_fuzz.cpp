// Feeds arbitrary input to the DAG input parsers. The first byte picks the parser and the hash;
// the rest is the input. None may crash; a node made from JSON must read back from its own
// bytes as the same node (dag-cbor written canonically, dag-pb through its decoder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipfs/core/coreapi/dagparsers.h"
#include "platform/multiformats/multihash.h"

namespace {

using namespace ipfs::core;
using platform::ByteView;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPairs[][2] = {
      {"json", "cbor"}, {"json", "dag-pb"}, {"raw", "cbor"},     {"raw", "dag-pb"},
      {"raw", "raw"},   {"cbor", "cbor"},   {"protobuf", "dag-pb"}, {"json", "raw"},
  };
  static const uint64_t kHashes[] = {ipfs::core::coredag::kHashTypeNotGiven,
                                     platform::multiformats::kSha2_256,
                                     platform::multiformats::kSha2_512, 0x4242};
  static coredag::InputEncParsers table = [] {
    coredag::InputEncParsers t;
    coreapi::RegisterDefaultInputEncParsers(t);
    return t;
  }();
  const auto& pair = kPairs[data[0] & 7];
  const uint64_t mh = kHashes[(data[0] >> 3) & 3];
  ByteView in(data + 1, size - 1);
  auto nodes = coreapi::ParseInputs(table, pair[0], pair[1], in, mh, -1);
  if (!nodes) return 0;
  Check(nodes->size() == 1);
  const auto& n = (*nodes)[0];
  (void)n->Links();
  (void)n->Stat();
  const auto raw = n->RawData();
  if (std::string_view(pair[0]) == "json") {
    const char* back = std::string_view(pair[1]) == "cbor" ? "cbor" : "protobuf";
    auto again = coreapi::ParseInputs(table, back, pair[1], raw, mh, -1);
    Check(again.has_value());
    Check((*again)[0]->Cid() == n->Cid());
  }
  return 0;
}
