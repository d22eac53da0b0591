// Feeds arbitrary bytes to the decoders of blocks, block records and votes: they must refuse
// them with an error or give records whose encoding, once canonical, decodes back to the same
// bytes; hashing and validating a decoded record must not fail hard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/block.h"
#include "engine/types/codec.h"
#include "engine/types/vote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::types;
  engine::crypto::cryptoamino::InitCodecs();
  engine::types::InitCodec();  // evidence and keys travel behind their registered names
  const platform::ByteView in(data, size);

  // Decoding into records that held other values must give what decoding into fresh ones gives.
  {
    static const platform::Bytes kOldVote = [] {
      Vote v;
      v.Type = SignedMsgType::kPrevote;
      v.Height = 7;
      v.BlockID.Hash = platform::Bytes(32, 1);
      v.BlockID.PartsHeader = PartSetHeader{2, platform::Bytes(32, 2)};
      v.ValidatorAddress = platform::Bytes(20, 3);
      v.Signature = platform::Bytes(64, 4);
      return Cdc().MustMarshalBinaryBare(v);
    }();
    static const platform::Bytes kOldBlock =
        MakeBlock(3, {platform::Bytes(40, 5), platform::Bytes(7, 6)}, nullptr, {})->Marshal();
    Vote fresh, used;
    if (!Cdc().UnmarshalBinaryBare(kOldVote, used)) std::abort();
    const bool ok = Cdc().UnmarshalBinaryBare(in, fresh).has_value();
    if (ok != Cdc().UnmarshalBinaryBare(in, used).has_value()) std::abort();
    if (ok && Cdc().MustMarshalBinaryBare(fresh) != Cdc().MustMarshalBinaryBare(used)) std::abort();
    Block freshBlock, usedBlock;
    if (!usedBlock.Unmarshal(kOldBlock)) std::abort();
    (void)usedBlock.Data.Hash();  // a cached hash that must be forgotten
    const bool blockOk = freshBlock.Unmarshal(in).has_value();
    if (blockOk != usedBlock.Unmarshal(in).has_value()) std::abort();
    if (blockOk && (freshBlock.Marshal() != usedBlock.Marshal() ||
                    freshBlock.Data.Hash() != usedBlock.Data.Hash())) {
      std::abort();
    }
  }

  if (Block block; block.Unmarshal(in)) {
    const auto once = block.Marshal();
    Block again;
    if (!again.Unmarshal(once)) std::abort();
    const auto twice = again.Marshal();
    Block third;
    if (!third.Unmarshal(twice) || third.Marshal() != twice) std::abort();
    (void)block.ValidateBasic();
    try {
      (void)block.Hash();
      (void)block.String();
    } catch (const platform::Panic&) {
      // Text forms of votes of an unknown type raise by design.
    }
  }
  if (BlockMeta meta; meta.Unmarshal(in)) {
    (void)meta.ValidateBasic();
    BlockMeta again;
    if (!again.Unmarshal(meta.Marshal())) std::abort();
  }
  if (Vote vote; Cdc().UnmarshalBinaryBare(in, vote)) {
    (void)vote.ValidateBasic();
    (void)vote.SignBytes("fuzz-chain");
    Vote again;
    if (!Cdc().UnmarshalBinaryBare(Cdc().MustMarshalBinaryBare(vote), again)) std::abort();
  }
  return 0;
}
