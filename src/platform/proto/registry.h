// The protobuf runtime's registries: enumerations, message types and schema files by name.
// Filled by explicit registration calls at start, before other threads run, and only read
// afterwards; the registrations themselves are guarded so that late readers stay safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proto {

struct TypeInfo {
  std::string file;  // schema file that declares the type
  int index = 0;     // position among the file's messages, from 0
};

// Stores an enumeration's value table under `name`. A name already registered raises a Panic
// "proto: duplicate enum registered: " followed by the name.
void RegisterEnum(const std::string& name, const std::map<std::string, int32_t>& values);
// Records a message type under its full name. A second registration replaces the first.
void RegisterType(const std::string& full_name, TypeInfo info);
// Records a schema file and the full names of its messages, in order.
void RegisterFile(const std::string& file, std::vector<std::string> messages);

std::optional<std::map<std::string, int32_t>> EnumValueMap(std::string_view name);
std::optional<TypeInfo> LookupType(std::string_view full_name);
std::optional<std::vector<std::string>> FileMessages(std::string_view file);

}  // namespace platform::proto
