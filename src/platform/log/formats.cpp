#include "platform/log/formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "platform/log/escape.h"

namespace platform::log {
namespace {

void AppendKeyValueValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      if (NeedsQuoting(v.AsString())) {
        AppendQuoted(out, v.AsString());
      } else {
        out += v.AsString();
      }
      return;
    default:
      v.AppendPlain(out);
  }
}

void AppendKeyValueKey(std::string& out, std::string_view key) {
  if (NeedsQuoting(key)) {
    AppendQuoted(out, key);
  } else {
    out += key;
  }
}

void AppendJsonDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

void AppendJsonValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kDouble:
      AppendJsonDouble(out, v.AsDouble());
      return;
    case Value::Kind::kDuration:
      AppendJsonDouble(out, static_cast<double>(v.AsDuration().count()) / 1e9);
      return;
    case Value::Kind::kString:
    case Value::Kind::kError:
      AppendJsonString(out, v.AsString());
      return;
    default:
      v.AppendPlain(out);
  }
}

}  // namespace

TimeWriter IsoMillisTime(Zone zone) {
  return [zone](std::string& out, TimePoint t) { AppendIsoMillis(out, t, zone); };
}

Result<void> TextFormatter::Format(const Record& r, std::string& out) const {
  if (options_.time) {
    options_.time(out, r.time);
    out += ' ';
  }
  std::string_view name = LevelName(r.level);
  size_t start = out.size();
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (out.size() - start < 5) out += ' ';
  out += ' ';
  if (!r.logger.empty()) {
    out += '[';
    out += r.logger;
    out += "] ";
  }
  out += r.message;
  bool first = true;
  r.ForEachField([&](const Field& f) {
    out += first ? "  " : " ";
    first = false;
    AppendKeyValueKey(out, f.key);
    out += '=';
    AppendKeyValueValue(out, f.value);
  });
  out += '\n';
  return {};
}

Result<void> KeyValueFormatter::Format(const Record& r, std::string& out) const {
  bool first = true;
  auto sep = [&] {
    if (!first) out += ' ';
    first = false;
  };
  if (options_.time && !options_.time_key.empty()) {
    sep();
    out += options_.time_key;
    out += '=';
    std::string t;
    options_.time(t, r.time);
    if (NeedsQuoting(t)) {
      AppendQuoted(out, t);
    } else {
      out += t;
    }
  }
  if (!options_.level_key.empty()) {
    sep();
    out += options_.level_key;
    out += '=';
    out += LevelName(r.level);
  }
  if (!options_.logger_key.empty() && !r.logger.empty()) {
    sep();
    out += options_.logger_key;
    out += '=';
    AppendKeyValueValue(out, Value(r.logger));
  }
  if (!options_.message_key.empty()) {
    sep();
    out += options_.message_key;
    out += '=';
    AppendKeyValueValue(out, Value(r.message));
  }
  auto write_field = [&](const Field& f) {
    sep();
    AppendKeyValueKey(out, f.key);
    out += '=';
    AppendKeyValueValue(out, f.value);
  };
  if (options_.sort_fields) {
    std::vector<const Field*> sorted;
    r.ForEachField([&](const Field& f) { sorted.push_back(&f); });
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Field* a, const Field* b) { return a->key < b->key; });
    for (const Field* f : sorted) write_field(*f);
  } else {
    r.ForEachField(write_field);
  }
  out += '\n';
  return {};
}

Result<void> JsonFormatter::Format(const Record& r, std::string& out) const {
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
  };
  if (!options_.level_key.empty()) {
    key(options_.level_key);
    AppendJsonString(out, LevelName(r.level));
  }
  if (!options_.time_key.empty() && options_.time) {
    key(options_.time_key);
    std::string t;
    options_.time(t, r.time);
    AppendJsonString(out, t);
  }
  if (!options_.logger_key.empty() && !r.logger.empty()) {
    key(options_.logger_key);
    AppendJsonString(out, r.logger);
  }
  if (!options_.caller_key.empty() && r.file != nullptr) {
    key(options_.caller_key);
    AppendJsonString(out, fmt::format("{}:{}", r.file, r.line));
  }
  if (!options_.message_key.empty()) {
    key(options_.message_key);
    AppendJsonString(out, r.message);
  }
  r.ForEachField([&](const Field& f) {
    key(f.key);
    AppendJsonValue(out, f.value);
  });
  out += "}\n";
  return {};
}

}  // namespace platform::log
