// Feeds arbitrary bytes to the decoders of the engine reactors' channel messages: mempool
// (0x30), evidence (0x38) and fast sync (0x40). Whatever decodes is checked as the reactors
// check it and must encode and decode again to the same bytes; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/blockchain/messages.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/evidence/reactor.h"
#include "engine/evidence/store.h"
#include "engine/mempool/reactor.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"

namespace {

template <class Msg>
void Reencode(const platform::amino::Codec& cdc, const std::shared_ptr<const Msg>& m) {
  if (!m) return;
  auto again = cdc.MarshalBinaryBare(m);
  if (!again) return;  // records that only travel one way may refuse to encode
  std::shared_ptr<const Msg> back;
  if (!cdc.UnmarshalBinaryBare(*again, back)) std::abort();
  auto third = cdc.MarshalBinaryBare(back);
  if (!third || *third != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::crypto::cryptoamino::InitCodecs();
  engine::types::InitCodec();
  engine::evidence::InitCodec();
  const platform::ByteView in(data, size);

  {
    std::shared_ptr<const engine::mempool::Message> m;
    if (engine::mempool::Cdc().UnmarshalBinaryBare(in, m)) {
      if (m) (void)m->String();
      Reencode(engine::mempool::Cdc(), m);
    }
  }
  if (auto m = engine::evidence::decodeMsg(in); m && *m) {
    (void)(*m)->ValidateBasic();
    (void)(*m)->String();
    Reencode(engine::evidence::Cdc(), *m);
  }
  if (auto m = engine::blockchain::decodeMsg(in); m && *m) {
    (void)(*m)->ValidateBasic();
    (void)(*m)->String();
    Reencode(engine::blockchain::Cdc(), *m);
  }
  return 0;
}
