#include "ipfs/core/coreapi/dagparsers.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/gotext/strconv.h"
#include "platform/ipld/cbor.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/json/node.h"
#include "platform/json/record.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::coreapi {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
namespace ipld = platform::ipld;
namespace mf = platform::multiformats;
namespace json = platform::json;
using Nodes = std::vector<std::shared_ptr<ipld::Node>>;

namespace {

uint64_t HashOrDefault(uint64_t mhType) {
  return mhType == coredag::kHashTypeNotGiven ? mf::kSha2_256 : mhType;
}

// ---- canonical CBOR writing ----

void Head(Bytes& out, uint8_t major, uint64_t v) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(m | static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else if (v <= 0xffffffffULL) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
}

void Text(Bytes& out, std::string_view s) {
  Head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

bool IsIntegerLiteral(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

Result<void> EncodeNumber(Bytes& out, std::string_view lit) {
  if (IsIntegerLiteral(lit)) {
    if (lit[0] == '-') {
      // -1 - n for n = |value| - 1, as CBOR writes negative integers.
      uint64_t mag = 0;
      auto [p, ec] = std::from_chars(lit.data() + 1, lit.data() + lit.size(), mag);
      if (ec == std::errc() && p == lit.data() + lit.size() && mag > 0) {
        Head(out, 1, mag - 1);
        return {};
      }
      if (ec == std::errc() && mag == 0) {
        Head(out, 0, 0);
        return {};
      }
    } else {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (ec == std::errc() && p == lit.data() + lit.size()) {
        Head(out, 0, v);
        return {};
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits are written as 64-bit floats.
  auto d = platform::gotext::ParseFloat(lit, 64);
  if (!d) return platform::Err("json: cannot parse number " + std::string(lit));
  double v = *d;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  out.push_back(0xfb);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
  return {};
}

Result<void> EncodeJson(Bytes& out, const json::Node& n, int depth) {
  if (depth > ipld::kMaxCborDepth) return platform::Err("json: nesting too deep");
  switch (n.kind) {
    case json::Node::Kind::kNull:
      out.push_back(0xf6);
      return {};
    case json::Node::Kind::kBool:
      out.push_back(n.boolean ? 0xf5 : 0xf4);
      return {};
    case json::Node::Kind::kNumber:
      return EncodeNumber(out, n.text);
    case json::Node::Kind::kString:
      Text(out, n.text);
      return {};
    case json::Node::Kind::kArray:
      Head(out, 4, n.children.size());
      for (const auto& c : n.children) {
        if (auto r = EncodeJson(out, c, depth + 1); !r) return r;
      }
      return {};
    case json::Node::Kind::kObject:
      break;
  }
  if (n.children.size() == 1 && n.children[0].key == "/") {
    const json::Node& v = n.children[0];
    if (v.kind != json::Node::Kind::kString) return platform::Err("link should have been a string");
    auto c = platform::cid::Decode(v.text);
    if (!c) return std::unexpected(c.error());
    // Tag 42: a byte string of the multibase identity prefix 0x00 and the binary CID.
    out.push_back(0xd8);
    out.push_back(42);
    Head(out, 2, c->ToBytes().size() + 1);
    out.push_back(0x00);
    out.insert(out.end(), c->ToBytes().begin(), c->ToBytes().end());
    return {};
  }
  // The last of repeated keys wins, as a JSON object read into a map keeps it.
  std::vector<const json::Node*> members;
  for (const auto& c : n.children) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const json::Node* m) { return m->key == c.key; });
    if (it != members.end()) {
      *it = &c;
    } else {
      members.push_back(&c);
    }
  }
  std::stable_sort(members.begin(), members.end(), [](const json::Node* a, const json::Node* b) {
    if (a->key.size() != b->key.size()) return a->key.size() < b->key.size();
    return a->key < b->key;
  });
  Head(out, 5, members.size());
  for (const json::Node* m : members) {
    Text(out, m->key);
    if (auto r = EncodeJson(out, *m, depth + 1); !r) return r;
  }
  return {};
}

}  // namespace

std::string_view FirstJsonValue(std::string_view in) {
  size_t i = 0;
  while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
  const size_t start = i;
  if (i >= in.size()) return in.substr(start);
  if (in[i] != '{' && in[i] != '[' && in[i] != '"') {
    while (i < in.size() && std::strchr(" \t\r\n{}[],:\"", in[i]) == nullptr) ++i;
    return in.substr(start, i - start);
  }
  int depth = 0;
  bool inString = false;
  for (; i < in.size(); ++i) {
    const char ch = in[i];
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
        if (depth == 0) return in.substr(start, i + 1 - start);
      }
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return in.substr(start, i + 1 - start);
    }
  }
  return in.substr(start);
}

namespace {

Result<std::shared_ptr<ipld::Node>> CborNodeOf(Bytes data, uint64_t mhType, int mhLen) {
  platform::cid::Prefix p{1, mf::kCodecDagCBOR, HashOrDefault(mhType), mhLen};
  auto c = p.Sum(data);
  if (!c) return std::unexpected(c.error());
  auto n = ipld::CborNode::FromBlock(ipld::Block::WithCid(std::move(data), *c));
  if (!n) return std::unexpected(n.error());
  return std::shared_ptr<ipld::Node>(*n);
}

Result<void> SetPbBuilder(ipld::ProtoNode& n, uint64_t mhType, int mhLen) {
  const uint64_t h = HashOrDefault(mhType);
  const uint64_t version = h == mf::kSha2_256 ? 0 : 1;
  return n.SetCidBuilder(platform::cid::Prefix{version, mf::kCodecDagProtobuf, h, mhLen});
}

// The JSON form of a CID: {"/": "<cid text>"}.
struct CidJson {
  platform::cid::Cid cid;
  Result<std::string> MarshalJSON() const { return "{\"/\":\"" + cid.String() + "\"}"; }
  Result<void> UnmarshalJSON(std::string_view text) {
    auto n = json::Parse(text);
    if (!n) return std::unexpected(n.error());
    std::string target;
    if (n->kind == json::Node::Kind::kObject) {
      for (const auto& m : n->children) {
        if (m.key == "/" && m.kind == json::Node::Kind::kString) target = m.text;
      }
    }
    if (target.empty()) return platform::Err("cid was incorrectly formatted");
    auto c = platform::cid::Decode(target);
    if (!c) return std::unexpected(c.error());
    cid = *c;
    return {};
  }
};

struct PbLinkJson {
  std::string Name;
  uint64_t Size = 0;
  CidJson Cid;
  static constexpr auto JsonFields() {
    return json::Fields("format.Link", json::Field("Name", &PbLinkJson::Name),
                        json::Field("Size", &PbLinkJson::Size),
                        json::Field("Cid", &PbLinkJson::Cid));
  }
};

struct PbNodeJson {
  Bytes data;
  std::vector<PbLinkJson> links;
  static constexpr auto JsonFields() {
    return json::Fields("struct { Data []uint8 \"json:\\\"data\\\"\"; Links []*format.Link "
                        "\"json:\\\"links\\\"\" }",
                        json::Field("data", &PbNodeJson::data),
                        json::Field("links", &PbNodeJson::links));
  }
};

}  // namespace

Result<Bytes> JsonToCbor(std::string_view text) {
  auto n = json::Parse(FirstJsonValue(text));
  if (!n) return std::unexpected(n.error());
  Bytes out;
  if (auto r = EncodeJson(out, *n, 0); !r) return std::unexpected(r.error());
  return out;
}

Result<Nodes> ParseJsonToCbor(ByteView input, uint64_t mhType, int mhLen) {
  auto data = JsonToCbor(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  if (!data) return std::unexpected(data.error());
  auto n = CborNodeOf(std::move(*data), mhType, mhLen);
  if (!n) return std::unexpected(n.error());
  return Nodes{*n};
}

Result<Nodes> ParseRawCbor(ByteView input, uint64_t mhType, int mhLen) {
  auto n = CborNodeOf(Bytes(input.begin(), input.end()), mhType, mhLen);
  if (!n) return std::unexpected(n.error());
  return Nodes{*n};
}

Result<Nodes> ParseJsonToPb(ByteView input, uint64_t mhType, int mhLen) {
  PbNodeJson rec;
  if (auto r = json::Unmarshal(std::string_view(reinterpret_cast<const char*>(input.data()),
                                                input.size()),
                               rec);
      !r) {
    return std::unexpected(r.error());
  }
  auto n = std::make_shared<ipld::ProtoNode>();
  if (!rec.data.empty()) n->SetData(std::move(rec.data));
  std::vector<ipld::Link> links;
  for (size_t i = 0; i < rec.links.size(); ++i) {
    auto& l = rec.links[i];
    // A link without a target would be stored in a form that no reader can decode again.
    if (!l.Cid.cid.Defined()) {
      return platform::Err("links[" + std::to_string(i) + "]: cid was incorrectly formatted");
    }
    links.push_back(ipld::Link{l.Name, l.Size, l.Cid.cid});
  }
  n->SetLinks(std::move(links));
  if (auto r = SetPbBuilder(*n, mhType, mhLen); !r) return std::unexpected(r.error());
  return Nodes{n};
}

Result<Nodes> ParseRawPb(ByteView input, uint64_t mhType, int mhLen) {
  auto n = ipld::ProtoNode::Decode(input);
  if (!n) return std::unexpected(n.error());
  if (auto r = SetPbBuilder(**n, mhType, mhLen); !r) return std::unexpected(r.error());
  return Nodes{*n};
}

Result<Nodes> ParseRaw(ByteView input, uint64_t mhType, int mhLen) {
  auto n = ipld::RawNode::WithPrefix(
      Bytes(input.begin(), input.end()),
      platform::cid::Prefix{1, mf::kCodecRaw, HashOrDefault(mhType), mhLen});
  if (!n) return std::unexpected(n.error());
  return Nodes{*n};
}

void RegisterDefaultInputEncParsers(coredag::InputEncParsers& t) {
  t.AddParser("json", "cbor", ParseJsonToCbor);
  t.AddParser("json", "dag-cbor", ParseJsonToCbor);
  t.AddParser("json", "protobuf", ParseJsonToPb);
  t.AddParser("json", "dag-pb", ParseJsonToPb);
  t.AddParser("raw", "cbor", ParseRawCbor);
  t.AddParser("raw", "dag-cbor", ParseRawCbor);
  t.AddParser("raw", "protobuf", ParseRawPb);
  t.AddParser("raw", "dag-pb", ParseRawPb);
  t.AddParser("raw", "raw", ParseRaw);
  t.AddParser("cbor", "cbor", ParseRawCbor);
  t.AddParser("cbor", "dag-cbor", ParseRawCbor);
  t.AddParser("protobuf", "protobuf", ParseRawPb);
  t.AddParser("protobuf", "dag-pb", ParseRawPb);
}

Result<Nodes> ParseInputs(const coredag::InputEncParsers& table, const std::string& ienc,
                          const std::string& format, ByteView input, uint64_t mhType,
                          int mhLen) {
  if (!table.HasEncoding(ienc)) {
    return platform::Err("no input parser for " + platform::gotext::Quote(ienc));
  }
  const coredag::DagParser* p = table.Find(ienc, format);
  if (!p) {
    return platform::Err("no parser for format " + platform::gotext::Quote(format) +
                         " using input type " + platform::gotext::Quote(ienc));
  }
  return (*p)(input, mhType, mhLen);
}

}  // namespace ipfs::core::coreapi
