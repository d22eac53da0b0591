// The identify message ("identify.pb.Identify", file "identify.proto") that two peers exchange
// after connecting and whenever what they offer changes, and its protocol-list change
// ("identify.pb.Delta"). Every field is optional or repeated; optional ones tell absent from
// empty. Fields of other numbers are kept and written back unchanged after the known ones.
// Plain values; one thread at a time per record.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::protocol::identify::pb {

struct Delta {
  std::vector<std::string> added_protocols;  // field 1
  std::vector<std::string> rm_protocols;     // field 2
  platform::Bytes XXX_unrecognized;

  size_t Size() const;
  platform::Bytes Marshal() const;
  // Writes into `buf`, which must hold Size() bytes; returns the count written.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  // Adds what `in` holds to this record (repeated fields append).
  platform::Result<void> Unmarshal(platform::ByteView in);
  void Reset() { *this = Delta(); }

  // The protobuf runtime's JSON form: {"added_protocols":[...],"rm_protocols":[...]}, each
  // member left out when its list is empty.
  std::string MarshalJSON() const;
  // Reads the members (names matched exactly, else without regard to case; others ignored). On
  // error the record is unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view json);

  const std::vector<std::string>& GetAddedProtocols() const { return added_protocols; }
  const std::vector<std::string>& GetRmProtocols() const { return rm_protocols; }
};

struct Identify {
  std::optional<platform::Bytes> publicKey;       // field 1: the sender's key envelope
  std::vector<platform::Bytes> listenAddrs;       // field 2: multiaddresses, binary form
  std::vector<std::string> protocols;             // field 3
  std::optional<platform::Bytes> observedAddr;    // field 4: the receiver as the sender sees it
  std::optional<std::string> protocolVersion;     // field 5
  std::optional<std::string> agentVersion;        // field 6
  std::optional<Delta> delta;                     // field 7
  platform::Bytes XXX_unrecognized;

  size_t Size() const;
  platform::Bytes Marshal() const;
  size_t MarshalTo(std::span<uint8_t> buf) const;
  // Clears the record, then decodes `in`; on failure the record is left empty. Refusals carry the protobuf runtime's texts
  // ("proto: wrong wireType = 0 for field ObservedAddr", "unexpected EOF", ...).
  platform::Result<void> Unmarshal(platform::ByteView in);
  void Reset() { *this = Identify(); }

  // The protobuf runtime's JSON form, members in field order under "publicKey", "listenAddrs",
  // "protocols", "observedAddr", "protocolVersion", "agentVersion" and "delta", bytes in base64;
  // an absent field or an empty list or byte string is left out.
  std::string MarshalJSON() const;
  // Reads the members (names matched exactly, else without regard to case; others ignored); null
  // leaves a field as it is. On error the record is unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view json);

  platform::ByteView GetPublicKey() const { return publicKey ? platform::ByteView(*publicKey) : platform::ByteView(); }
  const std::vector<platform::Bytes>& GetListenAddrs() const { return listenAddrs; }
  const std::vector<std::string>& GetProtocols() const { return protocols; }
  platform::ByteView GetObservedAddr() const {
    return observedAddr ? platform::ByteView(*observedAddr) : platform::ByteView();
  }
  std::string GetProtocolVersion() const { return protocolVersion.value_or(""); }
  std::string GetAgentVersion() const { return agentVersion.value_or(""); }
  // The empty Delta when absent.
  const Delta& GetDelta() const;

 private:
  platform::Result<void> DecodeFields(platform::ByteView in);
};

// Enters "identify.pb.Identify" and "identify.pb.Delta" of file "identify.proto" in the
// protobuf runtime's registries. Called once at start.
void RegisterTypes();

}  // namespace p2p::protocol::identify::pb
