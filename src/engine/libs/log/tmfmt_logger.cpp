#include "engine/libs/log/tmfmt_logger.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

namespace engine::libs::log {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid sequences give U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *size = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    *size = 2;
    return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *size = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    char32_t r = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) |
                 char32_t(c3);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *size = 4;
    return r;
  }
  return 0xFFFD;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, sz = 0; i < s.size(); i += sz, ++n) DecodeRune(s, i, &sz);
  return n;
}

bool InvalidRune(char32_t r) { return r <= U' ' || r == U'=' || r == U'"' || r == 0xFFFD; }

bool NeedsQuote(std::string_view s) {
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    if (InvalidRune(DecodeRune(s, i, &sz))) return true;
  }
  return false;
}

void WriteQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    char32_t r = DecodeRune(s, i, &sz);
    if (r == 0xFFFD && sz == 1) {
      out += "\\ufffd";
      continue;
    }
    switch (r) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (r < 0x20) {
          out += "\\u00";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else {
          out.append(s.substr(i, sz));
        }
    }
  }
  out.push_back('"');
}

// The default printed form of a float: shortest digits that read back, with an exponent when it
// is below -4 or at least 21.
std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Key text, or an error for keys that cannot be written.
platform::Result<std::string> KeyText(const Value& key) {
  std::string text;
  bool fromText = false;
  const auto& st = key.storage();
  if (std::holds_alternative<Null>(st)) return platform::Err("nil key");
  if (const auto* s = std::get_if<std::string>(&st)) {
    text = *s;
    fromText = true;
  } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&st)) {
    text.assign(b->begin(), b->end());
    fromText = true;
  } else if (const auto* i = std::get_if<int64_t>(&st)) {
    text = std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&st)) {
    text = std::to_string(*u);
  } else if (const auto* f = std::get_if<double>(&st)) {
    text = FormatFloat(*f);
  } else if (const auto* bo = std::get_if<bool>(&st)) {
    text = *bo ? "true" : "false";
  } else if (const auto* l = std::get_if<LevelValue>(&st)) {
    text = l->name;
  } else {
    return platform::Err("unsupported key type");
  }
  (void)fromText;
  if (text.empty()) return platform::Err("invalid key");
  std::string out;
  for (size_t i = 0, sz = 0; i < text.size(); i += sz) {
    char32_t r = DecodeRune(text, i, &sz);
    if (!InvalidRune(r)) out.append(text, i, sz);
  }
  if (out.empty()) return platform::Err("invalid key");
  return out;
}

void WriteStringValue(std::string& out, std::string_view v, bool quoteNull) {
  if (quoteNull && v == "null") {
    out += "\"null\"";
  } else if (NeedsQuote(v)) {
    WriteQuoted(out, v);
  } else {
    out.append(v);
  }
}

void WriteValue(std::string& out, const Value& value) {
  const auto& st = value.storage();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteStringValue(out, v, true);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          WriteStringValue(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()),
                           false);
        } else if constexpr (std::is_same_v<T, platform::Error>) {
          WriteStringValue(out, v.Text(), true);
        } else if constexpr (std::is_same_v<T, LevelValue>) {
          WriteStringValue(out, v.name, true);
        } else if constexpr (std::is_same_v<T, Record>) {
          WriteStringValue(out, v.text, true);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          WriteStringValue(out, FormatFloat(v), true);
        } else {
          out += std::to_string(v);
        }
      },
      st);
}

const std::string& TextOrFault(const Value& v) {
  if (const auto* s = v.AsText()) return *s;
  throw platform::Panic("interface conversion: interface {} is " + v.KindName() + ", not string");
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendTime(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  if (ms % 1000 < 0) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  int milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
  out += std::to_string(tm.tm_year + 1900);
  out.push_back('-');
  AppendTwo(out, tm.tm_mon + 1);
  out.push_back('-');
  AppendTwo(out, tm.tm_mday);
  out.push_back('|');
  AppendTwo(out, tm.tm_hour);
  out.push_back(':');
  AppendTwo(out, tm.tm_min);
  out.push_back(':');
  AppendTwo(out, tm.tm_sec);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + milli / 100));
  AppendTwo(out, milli % 100);
}

class TMFmtLogger : public PairLogger {
 public:
  explicit TMFmtLogger(WriterPtr w) : w_(std::move(w)) {}
  platform::Result<void> Log(const KeyVals& keyvals) const override {
    auto line = FormatLine(keyvals);
    if (!line) return std::unexpected(line.error());
    return w_->Write(*line);
  }

 private:
  WriterPtr w_;
};

// Colours whole lines by level for terminals; the level pair must come first.
class ColorLogger : public PairLogger {
 public:
  explicit ColorLogger(WriterPtr w) : w_(std::move(w)) {}
  platform::Result<void> Log(const KeyVals& keyvals) const override {
    if (keyvals.size() < 2 || !(keyvals[0] == Value("level"))) {
      std::string got = keyvals.empty() ? "<nil>" : "";
      if (!keyvals.empty()) {
        std::string tmp;
        WriteValue(tmp, keyvals[0]);
        got = tmp;
      }
      throw platform::Panic("expected level key to be first, got " + got);
    }
    std::string name;
    if (const auto* l = keyvals[1].AsLevel()) name = l->name;
    else if (const auto* s = keyvals[1].AsText()) name = *s;
    auto line = FormatLine(keyvals);
    if (!line) return std::unexpected(line.error());
    const char* seq = name == "debug" ? "\x1b[30;1m" : name == "error" ? "\x1b[31;1m" : nullptr;
    if (!seq) return w_->Write(*line);
    std::string buf = seq;
    buf += *line;
    buf += "\x1b[39;49;22m";
    return w_->Write(buf);
  }

 private:
  WriterPtr w_;
};

// Adds bound pairs before and after a line's own pairs.
class TMLogger : public Logger {
 public:
  TMLogger(PairLoggerPtr sink, KeyVals bound) : sink_(std::move(sink)), bound_(std::move(bound)) {}

  void Debug(std::string_view msg, const KeyVals& kv) const override { Emit(DebugValue(), msg, kv); }
  void Info(std::string_view msg, const KeyVals& kv) const override { Emit(InfoValue(), msg, kv); }
  void Error(std::string_view msg, const KeyVals& kv) const override { Emit(ErrorValue(), msg, kv); }
  LoggerPtr With(const KeyVals& kv) const override {
    KeyVals b = bound_;
    b.insert(b.end(), kv.begin(), kv.end());
    if (b.size() % 2 != 0) b.push_back(ErrMissingValue());
    return std::make_shared<TMLogger>(sink_, std::move(b));
  }

 private:
  void Emit(const LevelValue& level, std::string_view msg, const KeyVals& kv) const {
    auto res = sink_->Log(Line(level, msg, kv));
    if (!res) {
      (void)sink_->Log(Line(ErrorValue(), msg, {Value("err"), Value(res.error())}));
    }
  }
  KeyVals Line(const LevelValue& level, std::string_view msg, const KeyVals& kv) const {
    KeyVals all;
    all.reserve(bound_.size() + kv.size() + 5);
    all.emplace_back("level");
    all.emplace_back(level);
    all.insert(all.end(), bound_.begin(), bound_.end());
    all.emplace_back("_msg");
    all.emplace_back(msg);
    all.insert(all.end(), kv.begin(), kv.end());
    if (all.size() % 2 != 0) all.push_back(ErrMissingValue());
    return all;
  }

  PairLoggerPtr sink_;
  KeyVals bound_;
};

}  // namespace

platform::Result<std::string> FormatLine(const KeyVals& keyvals) {
  std::string lvl = "none", msg = "unknown", module = "unknown";
  std::vector<bool> excluded(keyvals.size(), false);
  for (size_t i = 0; i + 1 < keyvals.size(); i += 2) {
    const std::string* key = keyvals[i].AsText();
    if (!key) continue;
    if (*key == "level") {
      const Value& v = keyvals[i + 1];
      if (const auto* s = v.AsText()) lvl = *s;
      else if (const auto* l = v.AsLevel()) lvl = l->name;
      else throw platform::Panic("level value of unknown type " + v.KindName());
      excluded[i] = true;
    } else if (*key == "_msg") {
      msg = TextOrFault(keyvals[i + 1]);
      excluded[i] = true;
    } else if (*key == "module") {
      module = TextOrFault(keyvals[i + 1]);
      excluded[i] = true;
    }
  }
  if (lvl.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");

  std::string out;
  out.reserve(128);
  out.push_back(static_cast<char>(lvl[0] - 32));
  out.push_back('[');
  AppendTime(out);
  out += "] ";
  out += msg;
  size_t runes = RuneCount(msg);
  if (runes < 44) out.append(44 - runes, ' ');
  out.push_back(' ');
  if (module != "unknown") {
    out += "module=";
    out += module;
    out.push_back(' ');
  }
  bool first = true;
  for (size_t i = 0; i + 1 < keyvals.size(); i += 2) {
    if (excluded[i]) continue;
    auto key = KeyText(keyvals[i]);
    if (!key) return std::unexpected(key.error());
    if (!first) out.push_back(' ');
    first = false;
    out += *key;
    out.push_back('=');
    WriteValue(out, keyvals[i + 1]);
  }
  out.push_back('\n');
  return out;
}

PairLoggerPtr NewTMFmtLogger(WriterPtr w) { return std::make_shared<TMFmtLogger>(std::move(w)); }

LoggerPtr NewTMLogger(WriterPtr w) {
  PairLoggerPtr sink;
  if (w->IsTerminal()) {
    sink = std::make_shared<ColorLogger>(std::move(w));
  } else {
    sink = std::make_shared<TMFmtLogger>(std::move(w));
  }
  return std::make_shared<TMLogger>(std::move(sink), KeyVals{});
}

}  // namespace engine::libs::log
