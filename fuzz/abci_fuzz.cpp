// Feeds arbitrary bytes to the application-interface decoders. A record that decodes must
// encode again, and its encoding must decode to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/abci/types/types.h"

namespace {

template <class M>
void Check(const uint8_t* data, size_t size) {
  M m;
  if (!m.Unmarshal(platform::ByteView(data, size))) return;
  auto bytes = m.Marshal();
  if (!bytes) return;  // a time outside the writable range
  if (bytes->size() != m.Size()) std::abort();
  M again;
  if (!again.Unmarshal(*bytes) || !again.Equal(m)) std::abort();
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check<engine::abci::types::Request>(data, size);
  Check<engine::abci::types::Response>(data, size);
  Check<engine::abci::types::RequestBeginBlock>(data, size);
  Check<engine::abci::types::ResponseQuery>(data, size);
  Check<engine::abci::types::ConsensusParams>(data, size);
  Check<engine::libs::kv::Pair>(data, size);
  return 0;
}
