// The certificate list: the certificate addresses ("zuln" and 40 hexadecimal digits) that may
// activate a node authorisation. It is network data, so it is read at start from a file beside
// the program instead of being built in; the file holds the JSON {"authorize_map": {key: ""}}.
//
// Values are plain data; any thread may read them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace chain::util {

// The file name looked for beside the program.
inline constexpr const char* kCertMapFile = "cert_map.json";

struct AuthorizeMapObj {
  std::map<std::string, std::string> AuthorizeMap;
  bool Contains(std::string_view key) const { return AuthorizeMap.find(std::string(key)) != AuthorizeMap.end(); }
  friend bool operator==(const AuthorizeMapObj&, const AuthorizeMapObj&) = default;
};

// Reads {"authorize_map": {text: text, ...}}; a missing or null member is an empty list. Errors
// name what is wrong: not JSON, not an object, a member that is not an object of texts.
platform::Result<AuthorizeMapObj> ParseAuthorizeMap(std::string_view json);
// The JSON form above, keys in sorted order.
std::string MarshalAuthorizeMap(const AuthorizeMapObj& m);

// The list in `path`: an empty list when the file does not exist; an error naming the file when
// it cannot be read or parsed, which stops the start.
platform::Result<AuthorizeMapObj> LoadCertMap(const std::filesystem::path& path);

}  // namespace chain::util
