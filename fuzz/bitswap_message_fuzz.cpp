// Feeds arbitrary bytes to the block exchange's message decoder, as a peer's frame body. None
// may crash; whatever decodes must encode to bytes that decode to the same record, whose
// encoding is then stable, and must convert to the in-memory message or fail cleanly. Decoding
// in place (blocks kept as slices of the received buffer) must give what decoding by copy
// gives, and fail alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipfs/bitswap/message/message.h"
#include "ipfs/bitswap/message/pb/message.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The same blocks (CIDs and bytes), want list and wallet.
bool SameMessage(const ipfs::bitswap::message::BitSwapMessage& a, const ipfs::bitswap::message::BitSwapMessage& b) {
  const auto x = a.Blocks(), y = b.Blocks();
  if (x.size() != y.size() || a.Wantlist().size() != b.Wantlist().size() || a.Wallet() != b.Wallet()) return false;
  for (const auto& bx : x) {
    bool found = false;
    for (const auto& by : y) {
      if (bx.Cid() == by.Cid() && bx.SharedData() == by.SharedData()) found = true;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ipfs::bitswap::message;
  platform::ByteView in(data, size);
  pb::Message rec;
  const bool decoded = rec.Unmarshal(in).has_value();
  {
    // Every block kept in place (the smallest share allowed).
    const platform::SharedBytes buf = platform::SharedBytes::Copy(in);
    pb::Message inPlace;
    Check(inPlace.UnmarshalShared(buf, 1).has_value() == decoded);
    if (decoded) Check(inPlace == rec);
    auto byCopy = FromNet(in);
    auto kept = FromNetBuffer(platform::Bytes(in.begin(), in.end()));
    Check(byCopy.has_value() == kept.has_value());
    if (byCopy) Check(SameMessage(**byCopy, **kept));
  }
  if (!decoded) return 0;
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
