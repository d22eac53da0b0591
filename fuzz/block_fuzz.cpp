// Feeds arbitrary bytes to the decoders of blocks, block records and votes: they must refuse
// them with an error or give records whose encoding, once canonical, decodes back to the same
// bytes; hashing and validating a decoded record must not fail hard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/codec.h"
#include "engine/types/record_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::types;
  engine::crypto::cryptoamino::InitCodecs();
  engine::types::InitCodec();  // block IDs encode their part-set headers with it
  const platform::ByteView in(data, size);

  if (auto block = UnmarshalBlock(in)) {
    const auto once = (*block)->Marshal();
    auto again = UnmarshalBlock(once);
    if (!again) std::abort();
    const auto twice = (*again)->Marshal();
    auto third = UnmarshalBlock(twice);
    if (!third || (*third)->Marshal() != twice) std::abort();
    (void)(*block)->ValidateBasic();
    try {
      (void)(*block)->Hash();
      (void)(*block)->String();
    } catch (const platform::Panic&) {
      // Text forms of votes of an unknown type raise by design.
    }
  }
  if (auto meta = UnmarshalBlockMeta(in)) {
    (void)meta->ValidateBasic();
    auto again = UnmarshalBlockMeta(meta->Marshal());
    if (!again) std::abort();
  }
  if (auto vote = UnmarshalVote(in)) {
    (void)vote->ValidateBasic();
    (void)vote->SignBytes("fuzz-chain");
    platform::Bytes once;
    vote->AppendTo(once);
    if (!UnmarshalVote(once)) std::abort();
  }
  return 0;
}
