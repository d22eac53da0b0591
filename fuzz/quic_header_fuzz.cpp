// Feeds arbitrary datagrams to the QUIC header parsers: connection-ID peeking, splitting of
// coalesced packets and the header completion after header protection. Nothing may crash or
// read past the datagram; split packets must tile the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/internal/wire/header.h"

namespace {

using namespace quic;
using namespace quic::wire;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t connIDLen = data[0] % 21;
  ByteView dg(data + 1, size - 1);
  (void)IsVersionNegotiationPacket(dg);
  if (auto id = ParseConnectionID(dg, connIDLen)) Check(id->data() >= dg.data() && id->data() + id->size() <= dg.data() + dg.size());
  ByteView rest = dg;
  for (int n = 0; n < 64 && !rest.empty(); ++n) {
    auto p = ParsePacket(rest, connIDLen);
    if (!p) break;
    Check(p->packet.size() + p->rest.size() <= rest.size());
    if (!p->packet.empty()) {
      auto e = ParseExtended(p->hdr, p->packet, VersionTLS);
      if (e) {
        Bytes out;
        if (e->hdr.Write(out, VersionTLS)) {
          if (e->hdr.Type != PacketTypeRetry) Check(out.size() == e->hdr.GetLength(VersionTLS));
        }
      }
    }
    if (p->packet.empty() && p->rest.empty()) break;
    rest = p->rest;
  }
  return 0;
}
