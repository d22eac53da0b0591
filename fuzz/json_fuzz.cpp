// Feeds arbitrary bytes to the JSON reader: it must either refuse them with an error or build a
// tree whose re-encoding reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = platform::json::Parse(text);
  auto valid = platform::json::Validate(text);
  if (node.has_value() != valid.has_value()) std::abort();
  if (!node) return 0;
  auto value = platform::json::ParseValue(text);
  if (!value) return 0;  // a number beyond float64
  auto once = platform::json::MarshalValue(*value);
  if (!once) std::abort();
  auto again = platform::json::ParseValue(*once);
  if (!again) std::abort();
  auto twice = platform::json::MarshalValue(*again);
  if (!twice || *twice != *once) std::abort();
  const std::string indented = platform::json::Indent(*once, "", "  ");
  if (!platform::json::Validate(indented)) std::abort();
  return 0;
}
