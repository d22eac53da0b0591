// Feeds arbitrary datagrams through the receive path of a QUIC session: splitting of coalesced
// packets, header protection removal, packet number recovery, decryption and frame parsing.
// With the first byte even, the rest is sealed as the payload of a genuine Initial packet first,
// so that the frame parser sees authentic payloads; with it odd the bytes are the datagram
// itself (forged and truncated packets). Nothing may crash, read past the packet or hand out a
// payload outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/utils/reader.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/packet_unpacker.h"

namespace {

using namespace quic;
using namespace quic::protocol;

void Check(bool ok) {
  if (!ok) std::abort();
}

const ConnectionID kID(Bytes{1, 2, 3, 4, 5, 6, 7, 8});

struct openers : handshake::openingManager {
  std::unique_ptr<handshake::LongHeaderOpener> initial, hs;
  std::unique_ptr<handshake::updatableAEAD> oneRTT;
  Result<handshake::LongHeaderOpener*> GetInitialOpener() override { return initial.get(); }
  Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override { return hs.get(); }
  Result<handshake::updatableAEAD*> Get1RTTOpener() override { return oneRTT.get(); }
};

Bytes sealInitial(handshake::LongHeaderSealer& s, ByteView payload) {
  wire::ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = PacketTypeInitial;
  h.Version = VersionTLS;
  h.DestConnectionID = kID;
  h.SrcConnectionID = kID;
  h.PacketNumberLen_ = PacketNumberLen4;
  h.PacketNumber_ = 1;
  h.Length = 4 + payload.size() + s.Overhead();
  Bytes b;
  if (!h.Write(b, VersionTLS)) return b;
  const size_t hdrLen = b.size();
  Bytes hdr = b;
  s.Seal(b, payload, 1, hdr);
  if (b.size() < hdrLen + 16) return b;
  s.EncryptHeader(ByteView(b.data() + hdrLen, 16), b.data(), std::span<uint8_t>(b.data() + hdrLen - 4, 4));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4000) return 0;
  static auto client = handshake::NewInitialAEAD(kID, PerspectiveClient);
  static openers* keys = [] {
    auto* k = new openers;
    k->initial = std::move(handshake::NewInitialAEAD(kID, PerspectiveServer).second);
    k->hs = std::move(handshake::NewInitialAEAD(ConnectionID(Bytes(8, 7)), PerspectiveServer).second);
    k->oneRTT = std::make_unique<handshake::updatableAEAD>(nullptr, utils::DefaultLogger());
    k->oneRTT->SetReadKey(handshake::InitialSuite(), Bytes(32, 0x42));
    return k;
  }();
  Bytes dg = (data[0] & 1) ? Bytes(data + 1, data + size)
                           : sealInitial(*client.first, ByteView(data + 1, size - 1));
  packetUnpacker u(keys, VersionTLS);
  wire::FrameParser fp(VersionTLS);
  ByteView rest(dg);
  for (int n = 0; n < 16 && !rest.empty(); ++n) {
    auto p = wire::ParsePacket(rest, kID.Len());
    if (!p || p->packet.empty()) break;
    const size_t off = static_cast<size_t>(p->packet.data() - dg.data());
    std::span<uint8_t> bytes(dg.data() + off, p->packet.size());
    auto r = u.Unpack(p->hdr, Time{}, bytes);
    if (r) {
      Check(r->data.data() >= bytes.data() && r->data.data() + r->data.size() <= bytes.data() + bytes.size());
      utils::Reader rd(r->data);
      for (int i = 0; i < 256; i++) {
        auto f = fp.ParseNext(rd, r->encryptionLevel);
        if (!f || !*f) break;
      }
    }
    rest = p->rest;
  }
  return 0;
}
