// Feeds arbitrary packet payloads to the QUIC frame parser at every encryption level. Nothing
// may crash; every frame that parses must measure itself exactly as it writes itself, and its
// encoding must parse back to the same encoding. The payload is parsed a second time from a
// received packet's buffer, where STREAM frames point into the packet instead of copying: the
// frames must encode exactly as the copied ones, and once they are gone no reference to the
// packet may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/buffer_pool.h"
#include "quic/internal/wire/frame_parser.h"

namespace {

using namespace quic;
using namespace quic::wire;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t exponent = data[0] % 21;
  ByteView payload(data + 1, size - 1);
  for (auto level : {EncryptionUnspecified, EncryptionInitial, EncryptionHandshake, Encryption1RTT}) {
    FrameParser p(VersionTLS);
    p.SetAckDelayExponent(exponent);
    utils::Reader r(payload);
    for (int n = 0; n < 10000; ++n) {
      auto f = p.ParseNext(r, level);
      if (!f || !*f) break;
      Bytes enc;
      if (!(*f)->Write(enc, VersionTLS)) continue;  // a FIN-less empty STREAM frame
      Check((*f)->Length(VersionTLS) == enc.size());
      FrameParser again(VersionTLS);
      again.SetAckDelayExponent(level == Encryption1RTT ? 3 : exponent);
      utils::Reader r2(enc);
      auto g = again.ParseNext(r2, Encryption1RTT);
      Check(g.has_value() && *g);
      Bytes enc2;
      Check((*g)->Write(enc2, VersionTLS).has_value());
      // ACK delays lose precision below 8 µs and may be rescaled; everything else is exact.
      if ((*f)->Kind() != FrameKind::Ack) Check(enc2 == enc);
      if ((*f)->Kind() == FrameKind::Stream) PutBack(std::static_pointer_cast<StreamFrame>(*f));
    }
  }
  if (payload.size() > MaxReceivePacketSize) return 0;
  for (auto level : {EncryptionInitial, Encryption1RTT}) {
    packetBuffer* packet = getPacketBuffer();
    packet->Slice.resize(payload.size());
    if (!payload.empty()) std::memcpy(packet->Slice.data(), payload.data(), payload.size());
    FrameParser copying(VersionTLS), viewing(VersionTLS);
    copying.SetAckDelayExponent(exponent);
    viewing.SetAckDelayExponent(exponent);
    utils::Reader rc(payload), rv(packet->Slice);
    std::vector<FramePtr> kept;  // frames outlive the parse, as they do in a stream
    for (int n = 0; n < 10000; ++n) {
      auto c = copying.ParseNext(rc, level);
      auto v = viewing.ParseNext(rv, level, packet);
      Check(c.has_value() == v.has_value());
      if (!c) {
        Check(c.error().Text() == v.error().Text());
        break;
      }
      Check((*c == nullptr) == (*v == nullptr));
      if (!*c) break;
      Bytes ec, ev;
      Check((*c)->Write(ec, VersionTLS).has_value() == (*v)->Write(ev, VersionTLS).has_value());
      Check(ec == ev && (*c)->Length(VersionTLS) == (*v)->Length(VersionTLS));
      kept.push_back(std::move(*v));
    }
    Check(rc.Pos() == rv.Pos());
    kept.clear();
    packet->Release();  // panics when a frame still refers to the packet
  }
  return 0;
}
