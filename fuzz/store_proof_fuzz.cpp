// The store proof decoders on outside bytes (a query answer's proof comes from whatever node
// answered): the data of "iavl:v", "iavl:a" and "multistore" operations must decode or fail
// cleanly, and a decoded operation must run on any arguments without crashing.
#include <cstddef>
#include <cstdint>

#include "framework/iavl/proof_ops.h"
#include "framework/store/rootmulti/proof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace merkle = engine::crypto::merkle;
  static const merkle::ProofRuntime rt = framework::store::rootmulti::DefaultProofRuntime();
  const platform::Bytes in(data, data + size);
  const std::vector<platform::Bytes> args_one{platform::Bytes{'v'}};
  for (const char* type : {"iavl:v", "iavl:a", "multistore"}) {
    merkle::ProofOp pop{type, platform::Bytes{'k'}, in, {}};
    auto op = rt.Decode(pop);
    if (!op) continue;
    (void)(*op)->Run({});
    (void)(*op)->Run(args_one);
    (void)(*op)->ProofOp();
  }
  // The same bytes as a whole stored proof, verified under an arbitrary root.
  merkle::Proof proof;
  if (proof.Unmarshal(in)) (void)rt.Verify(proof, platform::Bytes(32, 0), "/s/x:6B", args_one);
  return 0;
}
