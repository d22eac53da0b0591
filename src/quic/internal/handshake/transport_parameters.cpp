#include "quic/internal/handshake/transport_parameters.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "platform/encoding/hex.h"
#include "platform/gotext/duration.h"
#include "quic/internal/utils/varint.h"

namespace quic::handshake {

using namespace std::chrono_literals;

namespace {

enum : uint16_t {
  originalConnectionIDParameterID = 0x00,
  idleTimeoutParameterID = 0x01,
  statelessResetTokenParameterID = 0x02,
  maxPacketSizeParameterID = 0x03,
  initialMaxDataParameterID = 0x04,
  initialMaxStreamDataBidiLocalParameterID = 0x05,
  initialMaxStreamDataBidiRemoteParameterID = 0x06,
  initialMaxStreamDataUniParameterID = 0x07,
  initialMaxStreamsBidiParameterID = 0x08,
  initialMaxStreamsUniParameterID = 0x09,
  ackDelayExponentParameterID = 0x0a,
  maxAckDelayParameterID = 0x0b,
  disableMigrationParameterID = 0x0c,
  preferredAddressParamaterID = 0x0d,
  activeConnectionIDLimitParameterID = 0x0e,
};

// A fast generator seeded once with the start time; only the reserved parameter uses it.
uint64_t randomUint(uint64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> l(mu);
  return rng() % n;
}

void marshalVarintParam(Bytes& b, uint16_t id, uint64_t v) {
  utils::BigEndian.WriteUint16(b, id);
  utils::BigEndian.WriteUint16(b, static_cast<uint16_t>(utils::VarIntLen(v)));
  utils::WriteVarInt(b, v);
}

qerr::QuicError tpErr(std::string m) { return qerr::Error(qerr::TransportParameterError, std::move(m)); }

}  // namespace

Bytes TransportParameters::Marshal() const {
  Bytes b{0, 0};
  uint16_t reservedID = static_cast<uint16_t>(31 * randomUint(100) + 27);
  size_t reservedLen = static_cast<size_t>(randomUint(16));
  utils::BigEndian.WriteUint16(b, reservedID);
  utils::BigEndian.WriteUint16(b, static_cast<uint16_t>(reservedLen));
  for (size_t i = 0; i < reservedLen; ++i) b.push_back(static_cast<uint8_t>(randomUint(256)));

  marshalVarintParam(b, initialMaxStreamDataBidiLocalParameterID, InitialMaxStreamDataBidiLocal);
  marshalVarintParam(b, initialMaxStreamDataBidiRemoteParameterID, InitialMaxStreamDataBidiRemote);
  marshalVarintParam(b, initialMaxStreamDataUniParameterID, InitialMaxStreamDataUni);
  marshalVarintParam(b, initialMaxDataParameterID, InitialMaxData);
  marshalVarintParam(b, initialMaxStreamsBidiParameterID, static_cast<uint64_t>(MaxBidiStreamNum));
  marshalVarintParam(b, initialMaxStreamsUniParameterID, static_cast<uint64_t>(MaxUniStreamNum));
  marshalVarintParam(b, idleTimeoutParameterID,
                     static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(IdleTimeout).count()));
  marshalVarintParam(b, maxPacketSizeParameterID, MaxReceivePacketSize);
  if (MaxAckDelay != DefaultMaxAckDelay)
    marshalVarintParam(b, maxAckDelayParameterID,
                       static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(MaxAckDelay).count()));
  if (AckDelayExponent != DefaultAckDelayExponent)
    marshalVarintParam(b, ackDelayExponentParameterID, AckDelayExponent);
  if (DisableMigration) {
    utils::BigEndian.WriteUint16(b, disableMigrationParameterID);
    utils::BigEndian.WriteUint16(b, 0);
  }
  if (StatelessResetToken) {
    utils::BigEndian.WriteUint16(b, statelessResetTokenParameterID);
    utils::BigEndian.WriteUint16(b, 16);
    platform::Append(b, *StatelessResetToken);
  }
  if (PreferredAddress_) {
    const auto& pa = *PreferredAddress_;
    utils::BigEndian.WriteUint16(b, preferredAddressParamaterID);
    utils::BigEndian.WriteUint16(b, static_cast<uint16_t>(41 + pa.ConnectionID_.Len()));
    // The IPv4 address goes out as its last four bytes, whatever form it is held in.
    platform::Append(b, ByteView(pa.IPv4.data() + pa.ipv4Len - 4, 4));
    utils::BigEndian.WriteUint16(b, pa.IPv4Port);
    platform::Append(b, pa.IPv6);
    utils::BigEndian.WriteUint16(b, pa.IPv6Port);
    b.push_back(static_cast<uint8_t>(pa.ConnectionID_.Len()));
    platform::Append(b, pa.ConnectionID_.bytes());
    platform::Append(b, pa.StatelessResetToken);
  }
  if (OriginalConnectionID.Len() > 0) {
    utils::BigEndian.WriteUint16(b, originalConnectionIDParameterID);
    utils::BigEndian.WriteUint16(b, static_cast<uint16_t>(OriginalConnectionID.Len()));
    platform::Append(b, OriginalConnectionID.bytes());
  }
  marshalVarintParam(b, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
  size_t l = b.size() - 2;
  b[0] = static_cast<uint8_t>(l >> 8);
  b[1] = static_cast<uint8_t>(l);
  return b;
}

Result<void> TransportParameters::Unmarshal(ByteView data, Perspective sentBy) {
  if (data.size() < 2) return Fail(tpErr("transport parameter data too short"));
  size_t declared = (size_t{data[0]} << 8) | data[1];
  if (declared > data.size() - 2)
    return Fail(tpErr(fmt::format("expected transport parameters to be {} bytes long, have {}",
                                  declared, data.size() - 2)));
  utils::Reader r(data.subspan(2));
  std::vector<uint16_t> ids;
  bool readAckDelayExponent = false, readMaxAckDelay = false;
  while (r.Len() >= 4) {
    uint16_t id = *utils::BigEndian.ReadUint16(r);
    uint16_t len = *utils::BigEndian.ReadUint16(r);
    ids.push_back(id);
    bool numeric = id == idleTimeoutParameterID || (id >= maxPacketSizeParameterID && id <= maxAckDelayParameterID) ||
                   id == activeConnectionIDLimitParameterID;
    if (numeric) {
      size_t before = r.Pos();
      auto v = utils::ReadVarInt(r);
      if (!v) return Fail(tpErr(fmt::format("error while reading transport parameter {}: {}", id, v.error().Text())));
      if (r.Pos() - before != len) return Fail(tpErr(fmt::format("inconsistent transport parameter length for {}", id)));
      uint64_t val = *v;
      switch (id) {
        case idleTimeoutParameterID: {
          Duration d = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(val, INT64_MAX / 1000000)));
          IdleTimeout = std::max(d, MinRemoteIdleTimeout);
          break;
        }
        case maxPacketSizeParameterID:
          if (val < 1200) return Fail(tpErr(fmt::format("invalid value for max_packet_size: {} (minimum 1200)", val)));
          MaxPacketSize = val;
          break;
        case initialMaxDataParameterID: InitialMaxData = val; break;
        case initialMaxStreamDataBidiLocalParameterID: InitialMaxStreamDataBidiLocal = val; break;
        case initialMaxStreamDataBidiRemoteParameterID: InitialMaxStreamDataBidiRemote = val; break;
        case initialMaxStreamDataUniParameterID: InitialMaxStreamDataUni = val; break;
        case initialMaxStreamsBidiParameterID: MaxBidiStreamNum = static_cast<StreamNum>(val); break;
        case initialMaxStreamsUniParameterID: MaxUniStreamNum = static_cast<StreamNum>(val); break;
        case ackDelayExponentParameterID:
          if (val > MaxAckDelayExponent)
            return Fail(tpErr(fmt::format("invalid value for ack_delay_exponent: {} (maximum {})", val, MaxAckDelayExponent)));
          AckDelayExponent = static_cast<uint8_t>(val);
          readAckDelayExponent = true;
          break;
        case maxAckDelayParameterID: {
          if (val >= 16384)
            return Fail(tpErr(fmt::format("invalid value for max_ack_delay: {}ms (maximum 16383ms)", val)));
          MaxAckDelay = std::chrono::milliseconds(static_cast<int64_t>(val));
          readMaxAckDelay = true;
          break;
        }
        case activeConnectionIDLimitParameterID: ActiveConnectionIDLimit = val; break;
      }
      continue;
    }
    if (r.Len() < len)
      return Fail(tpErr(fmt::format("remaining length ({}) smaller than parameter length ({})", r.Len(), len)));
    switch (id) {
      case originalConnectionIDParameterID:
        if (sentBy == PerspectiveClient) return Fail(tpErr("client sent an original_connection_id"));
        OriginalConnectionID = ConnectionID(*r.Take(len));
        break;
      case statelessResetTokenParameterID: {
        if (sentBy == PerspectiveClient) return Fail(tpErr("client sent a stateless_reset_token"));
        if (len != 16)
          return Fail(tpErr(fmt::format("wrong length for stateless_reset_token: {} (expected 16)", len)));
        std::array<uint8_t, 16> t{};
        (void)r.ReadFull(t.data(), 16);
        StatelessResetToken = t;
        break;
      }
      case disableMigrationParameterID:
        if (len != 0) return Fail(tpErr(fmt::format("wrong length for disable_migration: {} (expected empty)", len)));
        DisableMigration = true;
        break;
      case preferredAddressParamaterID: {
        if (sentBy == PerspectiveClient) return Fail(tpErr("client sent a preferred_address"));
        size_t before = r.Pos();
        PreferredAddress pa;
        pa.ipv4Len = 4;
        if (auto e = r.ReadFull(pa.IPv4.data(), 4); !e) return Fail(tpErr(e.error().Text()));
        auto p4 = utils::BigEndian.ReadUint16(r);
        if (!p4) return Fail(tpErr(p4.error().Text()));
        pa.IPv4Port = *p4;
        if (auto e = r.ReadFull(pa.IPv6.data(), 16); !e) return Fail(tpErr(e.error().Text()));
        auto p6 = utils::BigEndian.ReadUint16(r);
        if (!p6) return Fail(tpErr(p6.error().Text()));
        pa.IPv6Port = *p6;
        auto cl = r.ReadByte();
        if (!cl) return Fail(tpErr(cl.error().Text()));
        auto cid = r.Take(*cl);
        if (!cid) return Fail(tpErr(cid.error().Text()));
        pa.ConnectionID_ = ConnectionID(*cid);
        if (auto e = r.ReadFull(pa.StatelessResetToken.data(), 16); !e) return Fail(tpErr(e.error().Text()));
        if (r.Pos() - before != len)
          return Fail(tpErr(fmt::format("expected preferred_address to be {} long, read {} bytes", len, r.Pos() - before)));
        PreferredAddress_ = pa;
        break;
      }
      default:
        (void)r.Take(len);
        break;
    }
  }
  if (!readAckDelayExponent) AckDelayExponent = DefaultAckDelayExponent;
  if (!readMaxAckDelay) MaxAckDelay = DefaultMaxAckDelay;
  if (MaxPacketSize == 0) MaxPacketSize = MaxByteCount;
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); ++i)
    if (ids[i] == ids[i - 1])
      return Fail(tpErr(fmt::format("received duplicate transport parameter {:#x}", ids[i])));
  if (r.Len() != 0) return Fail(tpErr(fmt::format("should have read all data. Still have {} bytes", r.Len())));
  return {};
}

std::string TransportParameters::String() const {
  auto dur = [](Duration d) { return platform::gotext::FormatDuration(d.count()); };
  std::string s = fmt::format(
      "&wire.TransportParameters{{OriginalConnectionID: {}, InitialMaxStreamDataBidiLocal: {:#x}, "
      "InitialMaxStreamDataBidiRemote: {:#x}, InitialMaxStreamDataUni: {:#x}, InitialMaxData: {:#x}, "
      "MaxBidiStreamNum: {}, MaxUniStreamNum: {}, IdleTimeout: {}, MaxAckDelay: {}, AckDelayExponent: {}, "
      "ActiveConnectionIDLimit: {}",
      OriginalConnectionID.String(), InitialMaxStreamDataBidiLocal, InitialMaxStreamDataBidiRemote,
      InitialMaxStreamDataUni, InitialMaxData, MaxBidiStreamNum, MaxUniStreamNum, dur(IdleTimeout),
      dur(MaxAckDelay), AckDelayExponent, ActiveConnectionIDLimit);
  if (StatelessResetToken)
    s += ", StatelessResetToken: 0x" + platform::encoding::HexEncode(*StatelessResetToken);
  return s + "}";
}

}  // namespace quic::handshake
