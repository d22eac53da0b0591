#include "platform/log/level.h"

#include <array>
#include <cctype>
#include <string>

namespace platform::log {
namespace {

constexpr std::array<std::string_view, 13> kNames = {
    "trace", "debug",  "info",  "notice", "warn",  "error",    "critical",
    "dpanic", "panic", "alert", "fatal",  "emergency", "off"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

Result<Level> ParseLevel(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (EqualFold(text, kNames[i])) return static_cast<Level>(i);
  }
  if (EqualFold(text, "warning")) return Level::kWarn;
  return Err("unknown log level \"" + std::string(text) + "\"");
}

}  // namespace platform::log
