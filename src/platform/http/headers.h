// HTTP header fields: an ordered list of (name, value) pairs whose names compare without regard
// to letter case. Names are stored as given; `CanonicalKey` gives the usual capitalisation
// ("content-type" -> "Content-Type") for callers that need one spelling.
// Not thread-safe: a Headers value belongs to one request or response.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// "x-foo-bar" -> "X-Foo-Bar". A name holding a space or a character outside the token set is
// returned unchanged.
std::string CanonicalKey(std::string_view name);

// Case-insensitive ASCII equality.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value stored under `name`, or an empty text.
  std::string Get(std::string_view name) const;
  // The first value, or nullopt when the name is absent.
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  // Adds a value after those already stored.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Splits a header value that holds a comma-separated list, trimming blanks and dropping empty
// entries ("a, b,,c" -> {"a", "b", "c"}).
std::vector<std::string> SplitList(std::string_view value);

// Parses a media-type header value ("multipart/form-data; boundary=xyz") into the lower-cased
// type and its parameters (names lower-cased; quoted values unquoted). Fails on a malformed value.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

// The reason phrase of a status code ("Not Found"), or an empty text for an unknown code.
std::string_view StatusText(int code);

}  // namespace platform::http
