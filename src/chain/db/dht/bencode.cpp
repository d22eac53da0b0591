#include "chain/db/dht/bencode.h"

#include <charconv>

#include "platform/gotext/strconv.h"

namespace chain::db::dht {

using platform::Err;
using platform::Result;

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

int64_t find(std::string_view data, size_t start, char c) {
  if (start >= data.size()) return -1;
  size_t p = data.find(c, start);
  return p == std::string_view::npos ? -1 : int64_t(p);
}

Result<Decoded<std::string>> DecodeString(std::string_view data, size_t start) {
  if (start >= data.size() || !IsDigit(data[start])) return Err("invalid string bencode");
  int64_t colon = find(data, start, ':');
  if (colon < 0) return Err("':' not found when decode string");
  auto n = platform::gotext::ParseInt(data.substr(start, size_t(colon) - start), 10, 0);
  if (!n) return Err(n.error());
  if (*n < 0) return Err("invalid length of string");
  size_t from = size_t(colon) + 1;
  // Compared with what remains, so a declared length never drives an allocation.
  if (uint64_t(*n) > data.size() - from) return Err("out of range");
  return Decoded<std::string>{std::string(data.substr(from, size_t(*n))), from + size_t(*n)};
}

Result<Decoded<int64_t>> DecodeInt(std::string_view data, size_t start) {
  if (start >= data.size() || data[start] != 'i') return Err("invalid int bencode");
  int64_t e = find(data, start + 1, 'e');
  if (e < 0) return Err("':' not found when decode int");
  auto n = platform::gotext::ParseInt(data.substr(start + 1, size_t(e) - start - 1), 10, 64);
  if (!n) return Err(n.error());
  return Decoded<int64_t>{*n, size_t(e) + 1};
}

Result<Decoded<List>> DecodeList(std::string_view data, size_t start, int depth) {
  if (start >= data.size() || data[start] != 'l') return Err("invalid list bencode");
  if (depth >= kMaxDepth) return Err("bencode nested too deep");
  List out;
  size_t p = start + 1;
  while (p < data.size()) {
    if (data[p] == 'e') return Decoded<List>{std::move(out), p + 1};
    auto item = decodeItem(data, p, depth + 1);
    if (!item) return Err(item.error());
    out.push_back(std::move(item->value));
    p = item->next;
  }
  return Err("'e' not found when decode list");
}

Result<Decoded<Dict>> DecodeDict(std::string_view data, size_t start, int depth) {
  if (start >= data.size() || data[start] != 'd') return Err("invalid dict bencode");
  if (depth >= kMaxDepth) return Err("bencode nested too deep");
  Dict out;
  size_t p = start + 1;
  while (p < data.size()) {
    if (data[p] == 'e') return Decoded<Dict>{std::move(out), p + 1};
    if (!IsDigit(data[p])) return Err("invalid dict bencode");
    auto key = DecodeString(data, p);
    if (!key) return Err(key.error());
    if (key->next >= data.size()) return Err("out of range");
    auto val = decodeItem(data, key->next, depth + 1);
    if (!val) return Err(val.error());
    out[std::move(key->value)] = std::move(val->value);
    p = val->next;
  }
  return Err("'e' not found when decode dict");
}

Result<Decoded<Value>> decodeItem(std::string_view data, size_t start, int depth) {
  if (auto s = DecodeString(data, start)) return Decoded<Value>{Value(std::move(s->value)), s->next};
  if (auto i = DecodeInt(data, start)) return Decoded<Value>{Value(i->value), i->next};
  if (auto l = DecodeList(data, start, depth)) return Decoded<Value>{Value(std::move(l->value)), l->next};
  if (auto d = DecodeDict(data, start, depth)) return Decoded<Value>{Value(std::move(d->value)), d->next};
  return Err("invalid bencode when decode item");
}

Result<Value> Decode(std::string_view data) {
  auto item = decodeItem(data, 0);
  if (!item) return Err(item.error());
  return std::move(item->value);
}

namespace {

// Appends, so a whole message is written into one buffer instead of one string per value.
void AppendString(std::string& out, std::string_view s) {
  char len[24];
  auto [end, ec] = std::to_chars(len, len + sizeof len, s.size());
  out.append(len, end);
  out += ':';
  out += s;
}

void AppendItem(std::string& out, const Value& v) {
  if (auto* d = v.AsDict()) {
    // std::map<std::string> orders keys by their raw bytes (char_traits compares as unsigned).
    out += 'd';
    for (const auto& [k, val] : *d) {
      AppendString(out, k);
      AppendItem(out, val);
    }
    out += 'e';
  } else if (auto* l = v.AsList()) {
    out += 'l';
    for (const auto& item : *l) AppendItem(out, item);
    out += 'e';
  } else if (auto* s = v.Str()) {
    AppendString(out, *s);
  } else {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, *v.Int());
    out += 'i';
    out.append(num, end);
    out += 'e';
  }
}

}  // namespace

std::string EncodeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string EncodeInt(int64_t i) { return encodeItem(Value(i)); }

std::string EncodeList(const List& l) {
  std::string out = "l";
  for (const auto& v : l) AppendItem(out, v);
  out += 'e';
  return out;
}

std::string EncodeDict(const Dict& d) {
  std::string out;
  out.reserve(128);
  out += 'd';
  for (const auto& [k, v] : d) {
    AppendString(out, k);
    AppendItem(out, v);
  }
  out += 'e';
  return out;
}

std::string encodeItem(const Value& v) {
  std::string out;
  AppendItem(out, v);
  return out;
}

std::string Encode(const Value& v) { return encodeItem(v); }

}  // namespace chain::db::dht
