// The through protocol's one message ("through.pb.Through", file "pb/through.proto", proto2) and
// its peer record ("through.pb.Through.Peer"). Optional fields tell absent from set; the
// accessors give the schema's defaults (no type reads as REGISTER, no code as SUCCESS). An
// enumeration field keeps any number it receives, also one outside its table. Fields of other
// numbers are kept and written back, after the known ones, when the record is encoded again, so
// a forwarded message loses nothing. A peer record without `id` neither decodes nor encodes.
// Plain values; one thread at a time per record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::through::pb {

enum Through_Type : int32_t {
  Through_REGISTER = 1,
  Through_PING = 2,
  Through_FIND = 3,
  Through_SERVICE = 4,
  Through_DISPOSE = 5,
  Through_CAN_SERVICE = 6,
  Through_STATUS = 7,
};

enum Through_Status : int32_t {
  Through_SUCCESS = 100,
  Through_SERVICE_SRC_ADDR_TOO_LONG = 220,
  Through_SERVICE_DST_ADDR_TOO_LONG = 221,
  Through_SERVICE_SRC_MULTIADDR_INVALID = 250,
  Through_SERVICE_DST_MULTIADDR_INVALID = 251,
  Through_SERVICE_NO_CONN_TO_DST = 260,
  Through_SERVICE_CANT_DIAL_DST = 261,
  Through_SERVICE_CANT_OPEN_DST_STREAM = 262,
  Through_SERVICE_CANT_SPEAK_THROUGH = 270,
  Through_SERVICE_CANT_RELAY_TO_SELF = 280,
  Through_SERVICE_TARGET_UNREGISTERED = 290,
  Through_DISPOSE_SRC_ADDR_TOO_LONG = 320,
  Through_DISPOSE_DST_ADDR_TOO_LONG = 321,
  Through_DISPOSE_SRC_MULTIADDR_INVALID = 350,
  Through_DISPOSE_DST_MULTIADDR_INVALID = 351,
  Through_DISPOSE_THROUGH_REFUSED = 390,
  Through_MALFORMED_MESSAGE = 400,
  Through_PING_UNREGISTER = 410,
};

// The value's name from the table, or "" for a number outside it.
std::string_view TypeName(int32_t v);
std::string_view StatusName(int32_t v);
// The text form: the name, or the decimal number for a value outside the table.
std::string TypeString(int32_t v);
std::string StatusString(int32_t v);
// The JSON form's reading: a name from the table or a decimal number (quoted or not).
platform::Result<int32_t> ParseType(std::string_view text);
platform::Result<int32_t> ParseStatus(std::string_view text);

struct Through_Peer {
  std::optional<platform::Bytes> id;  // field 1, required: the raw peer id (a multihash)
  std::vector<platform::Bytes> addrs;  // field 2: multiaddresses in byte form, in order
  platform::Bytes XXX_unrecognized;

  platform::ByteView GetId() const { return id ? platform::ByteView(*id) : platform::ByteView(); }
  const std::vector<platform::Bytes>& GetAddrs() const { return addrs; }

  // Fails with `proto: required field "id" not set` when `id` is absent.
  platform::Result<size_t> Size() const;
  platform::Result<platform::Bytes> Marshal() const;
  // Clears the record, then decodes `in`; on failure the record is left empty.
  platform::Result<void> Unmarshal(platform::ByteView in);
  friend bool operator==(const Through_Peer&, const Through_Peer&) = default;
};

struct Through {
  std::optional<int32_t> type;           // field 1: Through_Type
  std::optional<Through_Peer> srcPeer;   // field 2
  std::optional<Through_Peer> dstPeer;   // field 3
  std::optional<int32_t> code;           // field 4: Through_Status
  platform::Bytes XXX_unrecognized;

  int32_t GetType() const { return type.value_or(Through_REGISTER); }
  int32_t GetCode() const { return code.value_or(Through_SUCCESS); }
  // Null when absent.
  const Through_Peer* GetSrcPeer() const { return srcPeer ? &*srcPeer : nullptr; }
  const Through_Peer* GetDstPeer() const { return dstPeer ? &*dstPeer : nullptr; }

  platform::Result<platform::Bytes> Marshal() const;
  // Clears the record, then decodes `in`; on failure the record is left empty. Refusals carry
  // the protobuf runtime's texts ("unexpected EOF", "proto: wrong wireType = 2 for field Type",
  // `proto: required field "id" not set`, ...).
  platform::Result<void> Unmarshal(platform::ByteView in);
  void Reset() { *this = Through(); }
  friend bool operator==(const Through&, const Through&) = default;
};

// Enters the two message types and two enumerations of "pb/through.proto" in the protobuf
// runtime's registries. Called once at start.
void RegisterTypes();

}  // namespace p2p::through::pb
