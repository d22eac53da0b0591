// Feeds arbitrary bytes to the block exchange's message decoder, as a peer's frame body. None
// may crash; whatever decodes must encode to bytes that decode to the same record, whose
// encoding is then stable, and must convert to the in-memory message or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipfs/bitswap/message/message.h"
#include "ipfs/bitswap/message/pb/message.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipfs::bitswap::message;
  platform::ByteView in(data, size);
  pb::Message rec;
  if (!rec.Unmarshal(in)) return 0;
  const platform::Bytes once = rec.Marshal();
  Check(once.size() == rec.Size());
  pb::Message again;
  Check(again.Unmarshal(once).has_value());
  Check(again == rec);
  Check(again.Marshal() == once);

  auto m = newMessageFromProto(rec);
  if (!m) return 0;
  // The model's own records decode back to models of the same content.
  for (const pb::Message& out : {(*m)->ToProtoV0(), (*m)->ToProtoV1()}) {
    auto back = FromNet(out.Marshal());
    Check(back.has_value());
    Check((*back)->Wantlist().size() == (*m)->Wantlist().size());
    Check((*back)->Wallet() == (*m)->Wallet());
  }
  return 0;
}
