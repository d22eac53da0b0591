// Byte strings in JSON are standard Base64 text, as Go writes []byte.
#include "platform/json/record.h"

namespace platform::json::detail {

// Interim until the project's Base64 layer is merged; byte fields are not used before then.
void EncodeBytes(Writer& w, const Bytes&) {
  w.Null();
  w.Fail(Error("json: byte strings are not available yet"));
}

void DecodeBytes(const Node&, Bytes&, DecodeState& st) {
  st.Save(Error("json: byte strings are not available yet"));
}

}  // namespace platform::json::detail
