#include "engine/libs/strings/strings.h"

#include <cstdio>

#include "platform/error.h"

namespace engine::libs::strings {

bool StringInSlice(std::string_view a, const std::vector<std::string>& list) {
  for (const auto& b : list)
    if (b == a) return true;
  return false;
}

bool StringSliceEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool IsASCIIText(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char b : s)
    if (b < 32 || b > 126) return false;
  return true;
}

std::string ASCIITrim(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char b : s) {
    if (b == 32) continue;
    if (b < 33 || b > 126) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "non-ASCII (non-tab) char 0x%X", b);
      throw platform::Panic(buf);
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

}  // namespace engine::libs::strings
