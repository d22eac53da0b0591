// The room a block leaves for transactions and evidence: the fixed allowances for the header,
// the Amino framing, each validator's entry in the last commit and each piece of evidence.
// Pure functions; any thread.
#pragma once

#include <cstdint>

namespace engine::types {

inline constexpr int64_t kMaxChainIDLen = 50;
inline constexpr int64_t kMaxHeaderBytes = 632;
inline constexpr int64_t kMaxAminoOverheadForBlock = 11;
inline constexpr int64_t kMaxVoteBytes = 223;
inline constexpr int64_t kMaxEvidenceBytes = 484;
inline constexpr int64_t kMaxEvidenceBytesDenominator = 10;

// maxBytes less the header, framing, valsCount commit entries and evidenceCount pieces of
// evidence. A negative result raises platform::Panic("Negative MaxDataBytes. ...").
int64_t MaxDataBytes(int64_t maxBytes, int64_t valsCount, int64_t evidenceCount);
// As MaxDataBytes, with a tenth of maxBytes kept for evidence.
int64_t MaxDataBytesUnknownEvidence(int64_t maxBytes, int64_t valsCount);
// The most pieces of evidence a block of maxBytes may carry, and the bytes they may take.
int64_t MaxEvidencePerBlock(int64_t maxBytes);

}  // namespace engine::types
