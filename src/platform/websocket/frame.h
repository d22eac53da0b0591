// The websocket wire format (RFC 6455) without any I/O: frame headers, masking, the handshake
// key, the close-frame rules and UTF-8 checks. The blocking connections of websocket.h and the
// event-driven websocket transport of the peer-to-peer layer both speak through these, so the
// two cannot disagree on a byte. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.h"

namespace platform::websocket::frame {

inline constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
// The longest frame header: two bytes, an eight-byte length and a four-byte mask.
inline constexpr size_t kMaxHeaderSize = 14;

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);
bool ValidUtf8(std::string_view s);
// XORs `n` bytes at `p` with the masking key, starting at position `offset` of the payload.
void ApplyMask(uint8_t* p, size_t n, const uint8_t key[4], uint64_t offset);
inline void ApplyMask(char* p, size_t n, const uint8_t key[4], uint64_t offset) {
  ApplyMask(reinterpret_cast<uint8_t*>(p), n, key, offset);
}
// "(normal)", "(going away)", ... for the codes that have a name; "" for others.
std::string_view CloseCodeName(int code);
// True for the codes a peer may send in a close frame.
bool ValidReceivedCloseCode(int code);

struct Header {
  bool fin = false;
  uint8_t op = 0;
  bool masked = false;
  uint64_t length = 0;
  uint8_t key[4] = {};
  size_t size = 0;  // bytes of the header itself
  bool Control() const { return op >= 8; }
};

// A frame the reader must refuse, and the close code to answer it with.
struct HeaderError {
  int code;
  std::string text;
};

struct NeedMore {};

// Parses the frame header at the start of `in` as read by a client (frames must be unmasked)
// or a server (frames must be masked), refusing reserved bits, unknown opcodes, invalid
// control frames and frames longer than `maxFrame` (0: no limit).
std::variant<NeedMore, Header, HeaderError> ParseHeader(ByteView in, bool client, uint64_t maxFrame);

// Writes the header of a final frame of `op` carrying `length` bytes, masked with `maskKey`
// when it is given, into `out`; returns its size.
size_t EncodeHeader(uint8_t out[kMaxHeaderSize], uint8_t op, uint64_t length, const uint8_t* maskKey);

// The client's opening handshake for `target` ("/") on `host` ("127.0.0.1:4001") with the
// base64 nonce `key`; `extra` holds further header lines, each ending in "\r\n".
std::string ClientRequest(std::string_view target, std::string_view host, std::string_view key,
                          std::string_view extra = {});

}  // namespace platform::websocket::frame
