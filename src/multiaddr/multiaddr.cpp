#include "multiaddr/multiaddr.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/gotext/strconv.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace multiaddr {

using platform::ByteView;
using platform::Err;
using platform::Error;
using platform::Result;

namespace {

// Where one component lies at the start of some bytes.
struct RawComponent {
  const Protocol* proto;
  size_t value_off;  // code varint plus length prefix
  size_t total;      // value_off plus the value
};

// Reads the layout of the first component of `b` without looking at its value.
Result<RawComponent> ReadRaw(ByteView b) {
  auto code = ReadVarintCode(b);
  if (!code) return std::unexpected(code.error());
  const Protocol& p = ProtocolWithCode(code->code);
  if (p.Code == 0) return Err(fmt::format("no protocol with code {}", code->code));
  size_t n = code->n;
  if (p.Size == 0) return RawComponent{&p, n, n};
  size_t size;
  if (p.Size < 0) {
    auto len = ReadVarintCode(b.subspan(n));
    if (!len) return std::unexpected(len.error());
    size = size_t(len->code);
    n += len->n;
  } else {
    size = size_t(p.Size / 8);
  }
  if (b.size() - n < size) return Err(fmt::format("invalid value for size {}", b.size() - n));
  return RawComponent{&p, n, n + size};
}

Result<void> Validate(ByteView b) {
  if (b.empty()) return Err("empty multiaddr");
  while (!b.empty()) {
    auto raw = ReadRaw(b);
    if (!raw) return std::unexpected(raw.error());
    if (raw->proto->Size != 0) {
      auto v = raw->proto->Transcoder->ValidateBytes(b.subspan(raw->value_off, raw->total - raw->value_off));
      if (!v) return v;
    }
    b = b.subspan(raw->total);
  }
  return {};
}

void AppendComponentText(std::string& out, const Protocol& p, std::string_view value) {
  out += '/';
  out += p.Name;
  if (value.empty()) return;
  if (!(p.Path && value.front() == '/')) out += '/';
  out += value;
}

Result<std::string> ValueText(const Protocol& p, ByteView value) {
  if (!p.Transcoder) return std::string();
  return p.Transcoder->BytesToString(value);
}

// Text of a whole binary form (Algorithm of the text conversion): the first error ends it.
Result<std::string> ToText(ByteView b) {
  if (b.empty()) return Err("empty multiaddr");
  std::string out;
  while (!b.empty()) {
    auto raw = ReadRaw(b);
    if (!raw) return std::unexpected(raw.error());
    auto v = ValueText(*raw->proto, b.subspan(raw->value_off, raw->total - raw->value_off));
    if (!v) return std::unexpected(v.error());
    AppendComponentText(out, *raw->proto, *v);
    b = b.subspan(raw->total);
  }
  return out;
}

Result<platform::Bytes> ParseText(std::string_view input) {
  std::string_view s = input;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto fail = [&](const std::string& what) {
    return Err(fmt::format("failed to parse multiaddr {}: {}", platform::gotext::Quote(s), what));
  };
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      break;
    }
    pieces.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  if (!pieces[0].empty()) return fail("must begin with /");
  if (pieces.size() == 1) return fail("empty multiaddr");
  platform::Bytes out;
  out.reserve(s.size());
  for (size_t i = 1; i < pieces.size();) {
    std::string_view name = pieces[i++];
    const Protocol& p = ProtocolWithName(name);
    if (p.Code == 0) return fail(fmt::format("unknown protocol {}", name));
    out.insert(out.end(), p.VCode.begin(), p.VCode.end());
    if (p.Size == 0) continue;
    if (i == pieces.size()) return fail("unexpected end of multiaddr");
    std::string path;
    std::string_view value;
    if (p.Path) {
      // The rest of the text, slashes included, is the path.
      path = "/";
      path += s.substr(pieces[i].data() - s.data());
      value = path;
      i = pieces.size();
    } else {
      value = pieces[i++];
    }
    auto b = p.Transcoder->StringToBytes(value);
    if (!b)
      return fail(fmt::format("invalid value {} for protocol {}: {}", platform::gotext::Quote(value),
                              p.Name, b.error().Text()));
    if (p.Size < 0) {
      auto len = CodeToVarint(int(b->size()));
      out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

Result<std::string> DecodeJSONString(std::string_view json) {
  auto node = platform::json::Parse(json);
  if (!node) return std::unexpected(node.error());
  if (node->kind != platform::json::Node::Kind::kString)
    return Err(fmt::format("json: cannot unmarshal {} into Go value of type string", node->KindName()));
  return std::move(node->text);
}

std::string JSONString(std::string_view s) {
  std::string out;
  platform::json::AppendString(out, s, true);
  return out;
}

}  // namespace

// Builds components at a position of an address (the split family and Component decoding).
struct ComponentReader {
  static Result<std::pair<Component, size_t>> At(const Multiaddr& m, size_t pos) {
    auto raw = ReadRaw(m.Bytes().subspan(pos));
    if (!raw) return std::unexpected(raw.error());
    return std::pair{Component(m.Slice(pos, pos + raw->total), raw->proto, uint32_t(raw->value_off)),
                     raw->total};
  }
  // As At, raising the read error as a fault: used where the address was validated already.
  static std::pair<Component, size_t> MustAt(const Multiaddr& m, size_t pos) {
    auto c = At(m, pos);
    if (!c) throw platform::ErrorPanic(c.error());
    return std::move(*c);
  }
  static Component Make(Multiaddr m, const Protocol* p, uint32_t off) { return Component(std::move(m), p, off); }
};

const Error& ErrProtocolNotFound() {
  static const auto* e = new Error("protocol not found in multiaddr");
  return *e;
}

// --- Multiaddr -------------------------------------------------------------------------------

Multiaddr Multiaddr::Adopt(platform::Bytes b) {
  auto len = uint32_t(b.size());
  return Multiaddr(std::make_shared<const platform::Bytes>(std::move(b)), 0, len);
}

std::string Multiaddr::String() const {
  if (empty()) return "";
  auto t = ToText(Bytes());
  if (!t) throw platform::Panic("multiaddr failed to convert back to string. corrupted? " + t.error().Text());
  return std::move(*t);
}

platform::Bytes Multiaddr::MarshalBinary() const {
  ByteView b = Bytes();
  return platform::Bytes(b.begin(), b.end());
}

std::string Multiaddr::MarshalJSON() const { return JSONString(String()); }

Result<void> Multiaddr::UnmarshalBinary(ByteView data) {
  auto m = NewMultiaddrBytes(data);
  if (!m) return std::unexpected(m.error());
  *this = std::move(*m);
  return {};
}

Result<void> Multiaddr::UnmarshalText(std::string_view text) {
  auto m = NewMultiaddr(text);
  if (!m) return std::unexpected(m.error());
  *this = std::move(*m);
  return {};
}

Result<void> Multiaddr::UnmarshalJSON(std::string_view json) {
  auto s = DecodeJSONString(json);
  if (!s) return std::unexpected(s.error());
  return UnmarshalText(*s);
}

bool Multiaddr::Equal(const Multiaddr& o) const {
  ByteView a = Bytes(), b = o.Bytes();
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<Protocol> Multiaddr::Protocols() const {
  std::vector<Protocol> out;
  out.reserve(8);
  ByteView b = Bytes();
  while (!b.empty()) {
    auto raw = ReadRaw(b);
    if (!raw) throw platform::ErrorPanic(raw.error());
    out.push_back(*raw->proto);
    b = b.subspan(raw->total);
  }
  return out;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& o) const {
  platform::Bytes b;
  b.reserve(len_ + o.len_);
  platform::Append(b, Bytes());
  platform::Append(b, o.Bytes());
  return Adopt(std::move(b));
}

std::optional<Multiaddr> Multiaddr::Decapsulate(const Multiaddr& o) const {
  std::string s = String();
  std::string t = o.String();
  size_t at = s.rfind(t);
  if (at == std::string::npos) return Adopt(MarshalBinary());
  if (at == 0) return std::nullopt;
  auto m = NewMultiaddr(std::string_view(s).substr(0, at));
  if (!m) throw platform::Panic("Multiaddr.Decapsulate incorrect byte boundaries.");
  return std::move(*m);
}

Result<std::string> Multiaddr::ValueForProtocol(int code) const {
  std::optional<std::string> found;
  ForEach(*this, [&](const Component& c) {
    if (c.Protocol().Code != code) return true;
    found = c.Value();
    return false;
  });
  if (!found) return std::unexpected(ErrProtocolNotFound());
  return std::move(*found);
}

// --- Component ------------------------------------------------------------------------------

std::string Component::Value() const {
  if (!proto_->Transcoder) return "";
  auto v = proto_->Transcoder->BytesToString(RawValue());
  if (!v) throw platform::ErrorPanic(v.error());
  return std::move(*v);
}

std::string Component::String() const {
  std::string out;
  AppendComponentText(out, *proto_, Value());
  return out;
}

std::string Component::MarshalJSON() const { return JSONString(String()); }

Result<void> Component::UnmarshalBinary(ByteView data) {
  Multiaddr whole = Multiaddr::Adopt(platform::Bytes(data.begin(), data.end()));
  auto c = ComponentReader::At(whole, 0);
  if (!c) return std::unexpected(c.error());
  // Keep only this component's bytes, not the whole input.
  Multiaddr own = Multiaddr::Adopt(c->first.MarshalBinary());
  *this = Component(std::move(own), c->first.proto_, c->first.offset_);
  return {};
}

Result<void> Component::UnmarshalText(std::string_view text) {
  auto b = ParseText(text);
  if (!b) return std::unexpected(b.error());
  return UnmarshalBinary(*b);
}

Result<void> Component::UnmarshalJSON(std::string_view json) {
  auto s = DecodeJSONString(json);
  if (!s) return std::unexpected(s.error());
  return UnmarshalText(*s);
}

std::optional<Multiaddr> Component::Decapsulate(const Multiaddr& o) const {
  if (addr_.Equal(o)) return std::nullopt;
  return addr_;
}

Result<std::string> Component::ValueForProtocol(int code) const {
  if (code != proto_->Code) return std::unexpected(ErrProtocolNotFound());
  return Value();
}

// --- constructors ----------------------------------------------------------------------------

Result<Multiaddr> NewMultiaddr(std::string_view s) {
  try {
    auto b = ParseText(s);
    if (!b) return std::unexpected(b.error());
    return Multiaddr::Adopt(std::move(*b));
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "Panic in NewMultiaddr on input %s: %s\n", platform::gotext::Quote(s).c_str(),
                 p.what());
    return Err(p.what());
  }
}

Result<Multiaddr> NewMultiaddrBytes(platform::Bytes b) {
  try {
    if (auto v = Validate(b); !v) return std::unexpected(v.error());
    return Multiaddr::Adopt(std::move(b));
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "Panic in NewMultiaddrBytes on input %s: %s\n",
                 platform::gotext::Quote(platform::AsStringView(b)).c_str(), p.what());
    return Err(p.what());
  }
}

Multiaddr Cast(ByteView b) {
  auto m = NewMultiaddrBytes(b);
  if (!m) throw platform::Panic("multiaddr failed to parse: " + m.error().Text());
  return std::move(*m);
}

Multiaddr StringCast(std::string_view s) {
  auto m = NewMultiaddr(s);
  if (!m) throw platform::Panic("multiaddr failed to parse: " + m.error().Text());
  return std::move(*m);
}

Result<Component> NewComponent(std::string_view name, std::string_view value) {
  const Protocol& p = ProtocolWithName(name);
  if (p.Code == 0) return Err(fmt::format("unsupported protocol: {}", name));
  platform::Bytes v;
  if (p.Transcoder) {
    auto b = p.Transcoder->StringToBytes(value);
    if (!b) return std::unexpected(b.error());
    v = std::move(*b);
  } else if (!value.empty()) {
    return Err(fmt::format("protocol {} doesn't take a value", p.Name));
  }
  platform::Bytes out = p.VCode;
  if (p.Size < 0) {
    auto len = CodeToVarint(int(v.size()));
    platform::Append(out, len);
  }
  auto offset = uint32_t(out.size());
  platform::Append(out, v);
  return Component(Multiaddr::Adopt(std::move(out)), &p, offset);
}

// --- split family -----------------------------------------------------------------------------

std::vector<Component> Split(const Multiaddr& m) {
  std::vector<Component> out;
  for (size_t pos = 0; pos < m.len_;) {
    auto [c, n] = ComponentReader::MustAt(m, pos);
    out.push_back(std::move(c));
    pos += n;
  }
  return out;
}

Multiaddr Join(const std::vector<Multiaddr>& parts) {
  if (parts.empty()) return Multiaddr();
  if (parts.size() == 1) return parts[0];
  size_t total = 0;
  for (const auto& p : parts) total += p.len_;
  platform::Bytes b;
  b.reserve(total);
  for (const auto& p : parts) platform::Append(b, p.Bytes());
  return Multiaddr::Adopt(std::move(b));
}

std::pair<std::optional<Component>, std::optional<Multiaddr>> SplitFirst(const Multiaddr& m) {
  if (m.empty()) return {};
  auto [c, n] = ComponentReader::MustAt(m, 0);
  if (n == m.len_) return {std::move(c), std::nullopt};
  return {std::move(c), m.Slice(n, m.len_)};
}

std::pair<std::optional<Multiaddr>, std::optional<Component>> SplitLast(const Multiaddr& m) {
  if (m.empty()) return {};
  size_t pos = 0;
  for (;;) {
    auto [c, n] = ComponentReader::MustAt(m, pos);
    if (pos + n == m.len_) {
      if (pos == 0) return {std::nullopt, std::move(c)};
      return {m.Slice(0, pos), std::move(c)};
    }
    pos += n;
  }
}

std::pair<std::optional<Multiaddr>, std::optional<Multiaddr>> SplitFunc(
    const Multiaddr& m, const std::function<bool(const Component&)>& pred) {
  if (m.empty()) return {};
  for (size_t pos = 0; pos < m.len_;) {
    auto [c, n] = ComponentReader::MustAt(m, pos);
    if (pred(c)) {
      if (pos == 0) return {std::nullopt, m};
      return {m.Slice(0, pos), m.Slice(pos, m.len_)};
    }
    pos += n;
  }
  return {m, std::nullopt};
}

void ForEach(const Multiaddr& m, const std::function<bool(const Component&)>& cb) {
  for (size_t pos = 0; pos < m.Bytes().size();) {
    auto [c, n] = ComponentReader::MustAt(m, pos);
    if (!cb(c)) return;
    pos += n;
  }
}

}  // namespace multiaddr
