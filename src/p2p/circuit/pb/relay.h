// The circuit relay message ("relay.pb.CircuitRelay", file "relay.proto", proto2) and its peer
// record ("relay.pb.CircuitRelay.Peer"). The node does not relay: the message is registered and
// can be coded, and nothing sends or reads it. Optional fields tell absent from set; the
// accessors give the schema's defaults (no type reads as HOP, no code as SUCCESS). Enumerations
// keep any number they receive. Fields of other numbers are kept and written back after the
// known ones. A peer record without `id` neither decodes nor encodes.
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

namespace p2p::circuit::pb {

enum CircuitRelay_Type : int32_t {
  CircuitRelay_HOP = 1,
  CircuitRelay_STOP = 2,
  CircuitRelay_STATUS = 3,
  CircuitRelay_CAN_HOP = 4,
};

enum CircuitRelay_Status : int32_t {
  CircuitRelay_SUCCESS = 100,
  CircuitRelay_HOP_SRC_ADDR_TOO_LONG = 220,
  CircuitRelay_HOP_DST_ADDR_TOO_LONG = 221,
  CircuitRelay_HOP_SRC_MULTIADDR_INVALID = 250,
  CircuitRelay_HOP_DST_MULTIADDR_INVALID = 251,
  CircuitRelay_HOP_NO_CONN_TO_DST = 260,
  CircuitRelay_HOP_CANT_DIAL_DST = 261,
  CircuitRelay_HOP_CANT_OPEN_DST_STREAM = 262,
  CircuitRelay_HOP_CANT_SPEAK_RELAY = 270,
  CircuitRelay_HOP_CANT_RELAY_TO_SELF = 280,
  CircuitRelay_STOP_SRC_ADDR_TOO_LONG = 320,
  CircuitRelay_STOP_DST_ADDR_TOO_LONG = 321,
  CircuitRelay_STOP_SRC_MULTIADDR_INVALID = 350,
  CircuitRelay_STOP_DST_MULTIADDR_INVALID = 351,
  CircuitRelay_STOP_RELAY_REFUSED = 390,
  CircuitRelay_MALFORMED_MESSAGE = 400,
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

struct CircuitRelay_Peer {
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
  friend bool operator==(const CircuitRelay_Peer&, const CircuitRelay_Peer&) = default;
};

struct CircuitRelay {
  std::optional<int32_t> type;           // field 1: CircuitRelay_Type
  std::optional<CircuitRelay_Peer> srcPeer;   // field 2
  std::optional<CircuitRelay_Peer> dstPeer;   // field 3
  std::optional<int32_t> code;           // field 4: CircuitRelay_Status
  platform::Bytes XXX_unrecognized;

  int32_t GetType() const { return type.value_or(CircuitRelay_HOP); }
  int32_t GetCode() const { return code.value_or(CircuitRelay_SUCCESS); }
  // Null when absent.
  const CircuitRelay_Peer* GetSrcPeer() const { return srcPeer ? &*srcPeer : nullptr; }
  const CircuitRelay_Peer* GetDstPeer() const { return dstPeer ? &*dstPeer : nullptr; }

  platform::Result<platform::Bytes> Marshal() const;
  // Clears the record, then decodes `in`; on failure the record is left empty. Refusals carry
  // the protobuf runtime's texts ("unexpected EOF", "proto: wrong wireType = 2 for field Type",
  // `proto: required field "id" not set`, ...).
  platform::Result<void> Unmarshal(platform::ByteView in);
  void Reset() { *this = CircuitRelay(); }
  friend bool operator==(const CircuitRelay&, const CircuitRelay&) = default;
};

// Enters the two message types and two enumerations of "relay.proto" in the protobuf runtime's
// registries. Called once at start.
void RegisterTypes();

}  // namespace p2p::circuit::pb
