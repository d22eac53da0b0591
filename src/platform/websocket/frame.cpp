#include "platform/websocket/frame.h"

#include <cstring>

#include "platform/crypto/hash.h"
#include "platform/encoding/base64.h"

namespace platform::websocket::frame {

namespace {
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string text = std::string(key) + std::string(kAcceptGuid);
  auto digest = crypto::Sha1(AsBytes(text));
  return encoding::Base64Encode(ByteView(digest.data(), digest.size()));
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void ApplyMask(uint8_t* p, size_t n, const uint8_t key[4], uint64_t offset) {
  uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + i) & 3];
  uint64_t word;
  std::memcpy(&word, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] ^ rotated[i & 7]);
}

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    case 1015: return "(TLS handshake error)";
    default: return "";
  }
}

bool ValidReceivedCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || code == 1012 || code == 1013 ||
         code == 1014;
}

std::variant<NeedMore, Header, HeaderError> ParseHeader(ByteView in, bool client, uint64_t maxFrame) {
  constexpr int kProtocolError = 1002, kMessageTooBig = 1009;
  if (in.size() < 2) return NeedMore{};
  Header h;
  const uint8_t b0 = in[0], b1 = in[1];
  h.fin = b0 & 0x80;
  h.op = b0 & 0x0F;
  h.masked = b1 & 0x80;
  h.length = b1 & 0x7F;
  h.size = 2;
  if (b0 & 0x70) {
    static constexpr char kHex[] = "0123456789abcdef";
    const int rsv = b0 & 0x70;
    return HeaderError{kProtocolError,
                       std::string("websocket: unexpected reserved bits 0x") + kHex[rsv >> 4] + kHex[rsv & 0xf]};
  }
  if (h.masked == client) {
    return HeaderError{kProtocolError, client ? "websocket: received masked frame from server"
                                              : "websocket: received unmasked frame from client"};
  }
  if (h.length == 126) {
    if (in.size() < 4) return NeedMore{};
    h.length = (uint64_t{in[2]} << 8) | in[3];
    h.size = 4;
  } else if (h.length == 127) {
    if (in.size() < 10) return NeedMore{};
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | in[2 + i];
    if (h.length >> 63) return HeaderError{kProtocolError, "websocket: invalid frame length"};
    h.size = 10;
  }
  if (h.Control() && (h.length > 125 || !h.fin)) {
    return HeaderError{kProtocolError, "websocket: invalid control frame"};
  }
  if (h.op != kOpCont && h.op != kOpText && h.op != kOpBinary && h.op != kOpClose && h.op != kOpPing &&
      h.op != kOpPong) {
    return HeaderError{kProtocolError, "websocket: unknown opcode " + std::to_string(h.op)};
  }
  if (maxFrame > 0 && h.length > maxFrame) return HeaderError{kMessageTooBig, "websocket: frame too large"};
  if (h.masked) {
    if (in.size() < h.size + 4) return NeedMore{};
    std::memcpy(h.key, in.data() + h.size, 4);
    h.size += 4;
  }
  return h;
}

size_t EncodeHeader(uint8_t out[kMaxHeaderSize], uint8_t op, uint64_t length, const uint8_t* maskKey) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>(0x80 | op);
  const uint8_t maskBit = maskKey ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<uint8_t>(maskBit | length);
  } else if (length <= 0xFFFF) {
    out[n++] = maskBit | 126;
    out[n++] = static_cast<uint8_t>(length >> 8);
    out[n++] = static_cast<uint8_t>(length);
  } else {
    out[n++] = maskBit | 127;
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<uint8_t>(length >> (8 * i));
  }
  if (maskKey) {
    std::memcpy(out + n, maskKey, 4);
    n += 4;
  }
  return n;
}

std::string ClientRequest(std::string_view target, std::string_view host, std::string_view key,
                          std::string_view extra) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  req += extra;
  req += "\r\n";
  return req;
}

}  // namespace platform::websocket::frame
