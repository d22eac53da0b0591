// Feeds arbitrary bytes to the application-interface decoders. A record that decodes must
// encode again, and its encoding must decode to an equal record. The records with a JSON form
// also read the input as JSON; what reads must write JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

template <class M>
void CheckJSON(std::string_view text) {
  M m;
  if (!m.UnmarshalJSON(text)) return;
  M again;
  if (!again.UnmarshalJSON(m.MarshalJSON())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check<engine::abci::types::Request>(data, size);
  Check<engine::abci::types::Response>(data, size);
  Check<engine::abci::types::RequestBeginBlock>(data, size);
  Check<engine::abci::types::ResponseQuery>(data, size);
  Check<engine::abci::types::ConsensusParams>(data, size);
  Check<engine::libs::kv::Pair>(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckJSON<engine::abci::types::Event>(text);
  CheckJSON<engine::abci::types::ResponseQuery>(text);
  CheckJSON<engine::abci::types::ResponseDeliverTx>(text);
  return 0;
}
