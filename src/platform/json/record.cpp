#include "platform/json/record.h"

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"

namespace platform::json {

void DecodeState::TypeError(std::string_view value, std::string_view go_type) {
  if (error_) return;
  std::string s = "json: cannot unmarshal ";
  s += value;
  if (!struct_type.empty() || !path.empty()) {
    s += " into Go struct field ";
    s += detail::StructName(struct_type);
    s += '.';
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) s += '.';
      s += path[i];
    }
  } else {
    s += " into Go value";
  }
  s += " of type ";
  s += go_type;
  error_ = Error(std::move(s));
}

void DecodeState::Save(Error e) {
  if (!error_) error_ = std::move(e);
}

namespace {
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return r;
}
}  // namespace

bool KeyFoldEqual(std::string_view field, std::string_view key) {
  while (!field.empty() && !key.empty()) {
    const gotext::DecodedRune a = gotext::DecodeRune(field);
    const gotext::DecodedRune b = gotext::DecodeRune(key);
    if (a.rune != b.rune && Fold(a.rune) != Fold(b.rune)) return false;
    field.remove_prefix(a.width);
    key.remove_prefix(b.width);
  }
  return field.empty() && key.empty();
}

namespace detail {

std::string StructName(std::string_view go_type) {
  const auto dot = go_type.rfind('.');
  return std::string(dot == std::string_view::npos ? go_type : go_type.substr(dot + 1));
}

bool DecodeSigned(const Node& n, int64_t min, int64_t max, int64_t& out, DecodeState& st,
                  std::string_view go_type) {
  if (n.IsNull()) return false;
  if (n.kind != Node::Kind::kNumber) {
    st.TypeError(n.KindName(), go_type);
    return false;
  }
  auto v = gotext::ParseInt(n.text, 10, 64);
  if (!v || *v < min || *v > max) {
    st.TypeError("number " + n.text, go_type);
    return false;
  }
  out = *v;
  return true;
}

bool DecodeUnsigned(const Node& n, uint64_t max, uint64_t& out, DecodeState& st,
                    std::string_view go_type) {
  if (n.IsNull()) return false;
  if (n.kind != Node::Kind::kNumber) {
    st.TypeError(n.KindName(), go_type);
    return false;
  }
  auto v = gotext::ParseUint(n.text, 10, 64);
  if (!v || *v > max) {
    st.TypeError("number " + n.text, go_type);
    return false;
  }
  out = *v;
  return true;
}

bool DecodeFloat(const Node& n, int bits, double& out, DecodeState& st, std::string_view go_type) {
  if (n.IsNull()) return false;
  if (n.kind != Node::Kind::kNumber) {
    st.TypeError(n.KindName(), go_type);
    return false;
  }
  auto v = gotext::ParseFloat(n.text, bits);
  if (!v) {
    st.TypeError("number " + n.text, go_type);
    return false;
  }
  out = *v;
  return true;
}

void EncodeTime(Writer& w, const gotext::Time& t) {
  const int64_t year = t.Clock().year;
  if (year < 0 || year >= 10000) {
    w.Null();
    w.Fail(Error(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]"));
    return;
  }
  w.String(t.Format(gotext::kRFC3339Nano));
}

void DecodeTime(const Node& n, gotext::Time& t, DecodeState& st) {
  if (n.IsNull()) return;
  // Go reads the raw text, quotes included, with the RFC 3339 layout in quotes; offsets equal
  // to the nodes' zone (UTC+8) come back in that zone.
  static const auto* kLayout = new std::string("\"" + std::string(gotext::kRFC3339) + "\"");
  auto parsed = gotext::Time::Parse(*kLayout, n.raw, gotext::Zone::CST());
  if (!parsed) return st.Save(parsed.error());
  t = std::move(*parsed);
}

}  // namespace detail
}  // namespace platform::json
