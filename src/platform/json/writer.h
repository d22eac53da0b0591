// A streaming JSON writer with the exact output rules of Go's encoding/json: compact text,
// strings escaped as Go does (\n \r \t \" \\, other control bytes as \u00XX, invalid UTF-8 as
// \ufffd, U+2028/U+2029 always escaped, and <, >, & as \u003c \u003e \u0026 unless HTML
// escaping is switched off), float64 numbers in Go's form ("1e-07", "1e+21", "0.000001").
// The writer inserts commas and colons itself; callers only say what comes next. The first
// failure (an unsupported float, an invalid raw text) is kept and returned by Finish; later
// output is still produced but discarded. One writer belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::json {

struct Options {
  // Go's default; Encoder.SetEscapeHTML(false) switches it off.
  bool escape_html = true;
  // When either is set, the output is indented as Go's MarshalIndent: each element on a line of
  // its own beginning with `prefix` and one `indent` per level; "{}" and "[]" stay compact.
  std::string prefix;
  std::string indent;
};

class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next object member.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A float64 (bits 64) or float32 (bits 32) number; NaN and infinities fail with
  // "json: unsupported value: NaN".
  void Float(double v, int bits = 64);
  void String(std::string_view s);
  // An already encoded JSON value (Go's json.RawMessage or a MarshalJSON result): checked,
  // compacted and HTML-escaped as Go does. Invalid text fails the writer with the parser's
  // error prefixed by `context` ("json: error calling MarshalJSON for type T: ").
  void Raw(std::string_view json, std::string_view context = {});

  // Records a failure; the first one wins.
  void Fail(Error e);
  bool failed() const { return failed_; }

  // The compact text, or the first failure.
  Result<std::string> Finish();

 private:
  void BeforeValue();

  std::string out_;
  bool escape_html_;
  bool failed_ = false;
  Error error_{""};
  // One entry per open container: true once it holds an element (a comma is due).
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal with Go's escaping.
void AppendString(std::string& out, std::string_view s, bool escape_html);
// Go's number text for a float (the caller has excluded NaN and infinities).
std::string FormatNumber(double v, int bits = 64);

// Go's json.Indent over valid JSON text (whitespace outside strings is dropped first).
std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent);

// Applies `options` (indentation) to compact output of a Writer.
std::string Finish(std::string compact, const Options& options);

}  // namespace platform::json
