// The AutoNAT message ("autonat.pb.Message", file "autonat.proto", proto2) with its nested
// records: the dial-back request a node sends to ask a peer to dial it, and the answer. Every
// field is optional and tells absent from empty; the accessors give the schema's defaults (no
// type reads as DIAL, no status as OK). Enumerations keep any number they receive (the low 32
// bits of the varint). Fields of other numbers are kept and written back after the known ones.
// Plain values; one thread at a time per record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::autonat::pb {

enum Message_MessageType : int32_t {
  Message_DIAL = 0,
  Message_DIAL_RESPONSE = 1,
};

enum Message_ResponseStatus : int32_t {
  Message_OK = 0,
  Message_E_DIAL_ERROR = 100,
  Message_E_DIAL_REFUSED = 101,
  Message_E_BAD_REQUEST = 200,
  Message_E_INTERNAL_ERROR = 300,
};

// The name from the table, or the decimal number for any other value.
std::string MessageTypeString(int32_t v);
std::string ResponseStatusString(int32_t v);
// The JSON form's reading: a name from the table or a decimal number (quoted or not).
platform::Result<int32_t> ParseMessageType(std::string_view text);
platform::Result<int32_t> ParseResponseStatus(std::string_view text);

struct Message_PeerInfo {
  std::optional<platform::Bytes> id;   // field 1
  std::vector<platform::Bytes> addrs;  // field 2
  platform::Bytes XXX_unrecognized;

  platform::ByteView GetId() const { return id ? platform::ByteView(*id) : platform::ByteView(); }
  friend bool operator==(const Message_PeerInfo&, const Message_PeerInfo&) = default;
};

struct Message_Dial {
  std::optional<Message_PeerInfo> peer;  // field 1
  platform::Bytes XXX_unrecognized;

  const Message_PeerInfo* GetPeer() const { return peer ? &*peer : nullptr; }
  friend bool operator==(const Message_Dial&, const Message_Dial&) = default;
};

struct Message_DialResponse {
  std::optional<int32_t> status;         // field 1: Message_ResponseStatus
  std::optional<std::string> statusText;  // field 2
  std::optional<platform::Bytes> addr;    // field 3
  platform::Bytes XXX_unrecognized;

  int32_t GetStatus() const { return status.value_or(Message_OK); }
  std::string GetStatusText() const { return statusText.value_or(""); }
  platform::ByteView GetAddr() const { return addr ? platform::ByteView(*addr) : platform::ByteView(); }
  friend bool operator==(const Message_DialResponse&, const Message_DialResponse&) = default;
};

struct Message {
  std::optional<int32_t> type;                       // field 1: Message_MessageType
  std::optional<Message_Dial> dial;                  // field 2
  std::optional<Message_DialResponse> dialResponse;  // field 3
  platform::Bytes XXX_unrecognized;

  int32_t GetType() const { return type.value_or(Message_DIAL); }
  const Message_Dial* GetDial() const { return dial ? &*dial : nullptr; }
  const Message_DialResponse* GetDialResponse() const { return dialResponse ? &*dialResponse : nullptr; }

  size_t Size() const;
  platform::Bytes Marshal() const;
  // Clears the record, then decodes `in`; on failure the record is left empty. Refusals carry
  // the protobuf runtime's texts ("unexpected EOF", "proto: wrong wireType = 2 for field Type",
  // "proto: PeerInfo: illegal tag 0 (wire type 0)", ...).
  platform::Result<void> Unmarshal(platform::ByteView in);
  void Reset() { *this = Message(); }
  friend bool operator==(const Message&, const Message&) = default;
};

// Enters the message types, the two enumerations and "autonat.proto" in the protobuf runtime's
// registries. Called once at start.
void RegisterTypes();

}  // namespace p2p::autonat::pb
