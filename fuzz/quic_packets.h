// Helpers of the QUIC fuzz targets that play a peer by hand: set-up checks and packets sealed
// with given keys, with a 4-byte packet number and their header protected, as a peer's
// packer would write them.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/wire/header.h"

namespace quic::fuzzing {

// Stops the run when the fixture itself cannot be set up: that is no finding of the target.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
    std::abort();
  }
}

// `h` written, `payload` sealed behind it with `s` and the header protected; empty when the
// header cannot be written or the packet is too short to sample. For a long header the Length
// field is set here.
template <class Sealer>
Bytes Seal(Sealer& s, wire::ExtendedHeader h, ByteView payload) {
  h.PacketNumberLen_ = protocol::PacketNumberLen4;
  if (h.IsLongHeader) h.Length = 4 + payload.size() + s.Overhead();
  Bytes b;
  if (!h.Write(b, protocol::VersionTLS)) return {};
  const size_t hdrLen = b.size();
  const Bytes hdr = b;
  s.Seal(b, payload, h.PacketNumber_, hdr);
  if (b.size() < hdrLen + 16) return {};
  s.EncryptHeader(ByteView(b.data() + hdrLen, 16), b.data(), std::span<uint8_t>(b.data() + hdrLen - 4, 4));
  return b;
}

// A long-header packet of `type` from `scid` to `dcid`.
inline Bytes SealLong(handshake::LongHeaderSealer& s, protocol::PacketType type, const ConnectionID& dcid,
                      const ConnectionID& scid, protocol::PacketNumber pn, ByteView payload,
                      protocol::VersionNumber version = protocol::VersionTLS) {
  wire::ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = type;
  h.Version = version;
  h.DestConnectionID = dcid;
  h.SrcConnectionID = scid;
  h.PacketNumber_ = pn;
  return Seal(s, h, payload);
}

// A 1-RTT packet to `dcid`, in the key phase the keys are in.
inline Bytes SealShort(handshake::updatableAEAD& s, const ConnectionID& dcid, protocol::PacketNumber pn,
                       ByteView payload) {
  wire::ExtendedHeader h;
  h.IsLongHeader = false;
  h.DestConnectionID = dcid;
  h.PacketNumber_ = pn;
  h.KeyPhase = s.KeyPhase();
  return Seal(s, h, payload);
}

}  // namespace quic::fuzzing
