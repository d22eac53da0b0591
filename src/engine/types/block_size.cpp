#include "engine/types/block_size.h"

#include <fmt/format.h>

#include "platform/error.h"

namespace engine::types {

int64_t MaxDataBytes(int64_t maxBytes, int64_t valsCount, int64_t evidenceCount) {
  const int64_t res = maxBytes - kMaxAminoOverheadForBlock - kMaxHeaderBytes -
                      kMaxVoteBytes * valsCount - kMaxEvidenceBytes * evidenceCount;
  if (res < 0) {
    throw platform::Panic(fmt::format(
        "Negative MaxDataBytes. Block.MaxBytes={} is too small to accommodate "
        "header&lastCommit&evidence={}",
        maxBytes, maxBytes - res));
  }
  return res;
}

int64_t MaxDataBytesUnknownEvidence(int64_t maxBytes, int64_t valsCount) {
  const int64_t res = maxBytes - kMaxAminoOverheadForBlock - kMaxHeaderBytes -
                      kMaxVoteBytes * valsCount - maxBytes / kMaxEvidenceBytesDenominator;
  if (res < 0) {
    throw platform::Panic(fmt::format(
        "Negative MaxDataBytesUnknownEvidence. Block.MaxBytes={} is too small to accommodate "
        "header&lastCommit&evidence={}",
        maxBytes, maxBytes - res));
  }
  return res;
}

int64_t MaxEvidencePerBlock(int64_t maxBytes) {
  return maxBytes / kMaxEvidenceBytesDenominator / kMaxEvidenceBytes;
}

}  // namespace engine::types
