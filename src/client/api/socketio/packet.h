// The wire format of the push channel, without I/O: engine.io revision 3 packets and their
// long-polling payload ("<length>:<packet>" repeated, the length counted in UTF-16 code units
// as the JavaScript client counts them), and the socket.io packets carried in engine.io
// messages ("2" event, "3" ack, with an optional namespace "/nsp," and ack id).
//
// Decoders read outside bytes: lengths and ids are bounded by their digits before they are
// read, nothing is allocated beyond the input's size, and every failure is an error value.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace client::api::socketio {

// engine.io packet types.
enum class EioType : char { kOpen = '0', kClose = '1', kPing = '2', kPong = '3', kMessage = '4', kUpgrade = '5', kNoop = '6' };

struct EioPacket {
  EioType type = EioType::kNoop;
  std::string data;
};

// One text packet: its type digit and data. Binary packets ("b..." base64) are refused.
platform::Result<EioPacket> DecodeEio(std::string_view text);
std::string EncodeEio(EioType type, std::string_view data = {});

// A text polling payload. An empty payload, a bad length, a length past the end or a packet
// that does not decode is an error.
platform::Result<std::vector<EioPacket>> DecodePayload(std::string_view body);
// Joins already encoded packets into one payload.
std::string EncodePayload(const std::vector<std::string>& packets);
// The length of UTF-8 text in UTF-16 code units; none when the text is not valid UTF-8.
std::optional<size_t> Utf16Length(std::string_view s);

// socket.io packet types.
enum class SioType : char {
  kConnect = '0',
  kDisconnect = '1',
  kEvent = '2',
  kAck = '3',
  kError = '4',
  kBinaryEvent = '5',
  kBinaryAck = '6',
};

struct SioPacket {
  SioType type = SioType::kEvent;
  std::string nsp = "/";
  std::optional<uint64_t> id;  // ack id
  std::string data;            // JSON text, possibly empty
};

platform::Result<SioPacket> DecodeSio(std::string_view text);

// An event's arguments: the event name and the arguments after it, each as JSON text.
struct EventArgs {
  std::string name;
  std::vector<std::string> args;
};
// Reads the data of an event packet: a JSON array whose first element is a text.
platform::Result<EventArgs> DecodeEventData(std::string_view json);
// The JSON text of a value that is a JSON string, or none for any other value.
std::optional<std::string> JsonStringValue(std::string_view json);

// "42[\"event\",\"<text>\"]": an event with one text argument, ready for a session's queue.
std::string EventPacket(std::string_view event, std::string_view text);
// "43<id>[]": the answer to an acknowledgement request, without data.
std::string AckPacket(uint64_t id, std::string_view nsp = "/");

}  // namespace client::api::socketio
