#include "p2p/multistream/multistream.h"

#include "platform/encoding/varint.h"

namespace p2p::multistream {

const Error& ErrNotSupported() {
  static const auto* e = new Error("protocol not supported");
  return *e;
}

const Error& ErrIncorrectVersion() {
  static const auto* e = new Error("client connected with incorrect version");
  return *e;
}

const Error& ErrNoTrailingNewline() {
  static const auto* e = new Error("message did not have trailing newline");
  return *e;
}

void AppendLine(Bytes& frame, std::string_view line) {
  platform::encoding::PutUvarint(frame, line.size() + 1);
  platform::Append(frame, platform::AsBytes(line));
  frame.push_back('\n');
}

Bytes EncodeLs(const std::vector<std::string>& protocols) {
  Bytes payload;
  for (const auto& p : protocols) AppendLine(payload, p);
  payload.push_back('\n');
  return payload;
}

Result<std::vector<std::string>> ParseLs(ByteView payload) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    if (at == payload.size()) return platform::Err("ls answer ends without its newline");
    if (payload[at] == '\n' && at + 1 == payload.size()) return out;
    size_t used = 0;
    auto n = platform::encoding::Uvarint(payload.subspan(at), &used);
    if (!n) return std::unexpected(n.error());
    at += used;
    // The count is checked against what is left before anything is taken.
    if (*n == 0 || *n > payload.size() - at) return platform::Err("ls answer is truncated");
    ByteView line = payload.subspan(at, static_cast<size_t>(*n));
    if (line.back() != '\n') return std::unexpected(ErrNoTrailingNewline());
    out.emplace_back(line.begin(), line.end() - 1);
    at += static_cast<size_t>(*n);
  }
}

}  // namespace p2p::multistream
