// Byte strings in JSON: standard Base64 text, as Go writes and reads []byte.
#include "platform/encoding/base64.h"
#include "platform/json/record.h"

namespace platform::json::detail {

void EncodeBytes(Writer& w, const Bytes& b) {
  if (b.empty()) return w.Null();  // a nil slice in Go
  w.String(encoding::Base64Encode(b));
}

void DecodeBytes(const Node& n, Bytes& b, DecodeState& st) {
  switch (n.kind) {
    case Node::Kind::kNull:
      b.clear();
      return;
    case Node::Kind::kString: {
      auto decoded = encoding::Base64Decode(n.text);
      if (!decoded) return st.Save(decoded.error());
      b = std::move(*decoded);
      return;
    }
    case Node::Kind::kArray: {
      // Go also fills a byte slice from an array of numbers.
      Bytes out;
      out.reserve(n.children.size());
      for (const Node& c : n.children) {
        uint8_t e = 0;
        Codec<uint8_t>::Decode(c, e, st);
        out.push_back(e);
      }
      b = std::move(out);
      return;
    }
    default:
      st.TypeError(n.KindName(), Codec<Bytes>::GoType());
  }
}

}  // namespace platform::json::detail
