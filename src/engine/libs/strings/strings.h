// Small text-list tests shared by the engine. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine::libs::strings {

bool StringInSlice(std::string_view a, const std::vector<std::string>& list);
bool StringSliceEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// False for the empty text; otherwise whether every byte lies in 32..126.
bool IsASCIIText(std::string_view s);
// Removes every blank; any other byte outside 33..126 (a tab too) raises
// "non-ASCII (non-tab) char 0x%X". Callers test IsASCIIText first.
std::string ASCIITrim(std::string_view s);

}  // namespace engine::libs::strings
