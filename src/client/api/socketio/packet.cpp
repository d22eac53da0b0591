#include "client/api/socketio/packet.h"

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace client::api::socketio {

using platform::Err;

namespace {

// Lengths longer than this many digits are refused before they are read.
constexpr size_t kMaxLengthDigits = 9;
constexpr size_t kMaxIdDigits = 15;

}  // namespace

platform::Result<EioPacket> DecodeEio(std::string_view text) {
  if (text.empty()) return Err("engine.io: empty packet");
  const char t = text.front();
  if (t < '0' || t > '6') return Err("engine.io: unknown packet type");
  return EioPacket{static_cast<EioType>(t), std::string(text.substr(1))};
}

std::string EncodeEio(EioType type, std::string_view data) {
  std::string out(1, static_cast<char>(type));
  out += data;
  return out;
}

std::optional<size_t> Utf16Length(std::string_view s) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) {
      n = 1;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      n = 4;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

platform::Result<std::vector<EioPacket>> DecodePayload(std::string_view body) {
  if (body.empty()) return Err("engine.io: empty payload");
  std::vector<EioPacket> out;
  size_t i = 0;
  while (i < body.size()) {
    size_t digits = 0;
    uint64_t len = 0;
    while (i + digits < body.size() && body[i + digits] != ':') {
      const char c = body[i + digits];
      if (c < '0' || c > '9' || digits == kMaxLengthDigits) return Err("engine.io: bad payload length");
      len = len * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    }
    if (digits == 0 || i + digits >= body.size()) return Err("engine.io: bad payload length");
    i += digits + 1;
    // Take `len` UTF-16 units of the text that follows.
    size_t j = i;
    uint64_t units = 0;
    while (units < len) {
      if (j >= body.size()) return Err("engine.io: payload shorter than its length");
      const auto c = static_cast<unsigned char>(body[j]);
      size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (n == 0 || j + n > body.size()) return Err("engine.io: invalid text in payload");
      units += n == 4 ? 2 : 1;
      j += n;
    }
    if (units != len) return Err("engine.io: length splits a character");
    std::string_view packet = body.substr(i, j - i);
    if (!Utf16Length(packet)) return Err("engine.io: invalid text in payload");
    auto p = DecodeEio(packet);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
    i = j;
  }
  return out;
}

std::string EncodePayload(const std::vector<std::string>& packets) {
  std::string out;
  for (const auto& p : packets) {
    out += std::to_string(Utf16Length(p).value_or(p.size()));
    out += ':';
    out += p;
  }
  return out;
}

platform::Result<SioPacket> DecodeSio(std::string_view text) {
  if (text.empty()) return Err("socket.io: empty packet");
  const char t = text.front();
  if (t < '0' || t > '6') return Err("socket.io: unknown packet type");
  SioPacket p;
  p.type = static_cast<SioType>(t);
  size_t i = 1;
  if (p.type == SioType::kBinaryEvent || p.type == SioType::kBinaryAck) {
    // Attachments: "<n>-". They are never accepted, but the header is read to refuse cleanly.
    size_t d = 0;
    while (i + d < text.size() && text[i + d] >= '0' && text[i + d] <= '9' && d < kMaxIdDigits) ++d;
    if (d == 0 || i + d >= text.size() || text[i + d] != '-') return Err("socket.io: bad attachments");
    i += d + 1;
  }
  if (i < text.size() && text[i] == '/') {
    const size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  size_t d = 0;
  uint64_t id = 0;
  while (i + d < text.size() && text[i + d] >= '0' && text[i + d] <= '9') {
    if (d == kMaxIdDigits) return Err("socket.io: ack id too long");
    id = id * 10 + static_cast<uint64_t>(text[i + d] - '0');
    ++d;
  }
  if (d > 0) p.id = id;
  i += d;
  p.data = std::string(text.substr(i));
  return p;
}

platform::Result<EventArgs> DecodeEventData(std::string_view json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_array() || v.empty() || !v[0].is_string()) {
    return Err("socket.io: event data is not an array led by a name");
  }
  EventArgs out;
  out.name = v[0].get<std::string>();
  for (size_t k = 1; k < v.size(); ++k) out.args.push_back(v[k].dump());
  return out;
}

std::optional<std::string> JsonStringValue(std::string_view json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string EventPacket(std::string_view event, std::string_view text) {
  std::string out = "42[";
  platform::json::AppendString(out, event, false);
  out += ',';
  platform::json::AppendString(out, text, false);
  out += ']';
  return out;
}

std::string AckPacket(uint64_t id, std::string_view nsp) {
  std::string out = "43";
  if (nsp != "/") {
    out += nsp;
    out += ',';
  }
  out += std::to_string(id);
  out += "[]";
  return out;
}

}  // namespace client::api::socketio
