// Protocol versions of the engine: the block format, the peer protocol and the version text.
#pragma once

#include <cstdint>
#include <string>

namespace engine::version {

using Protocol = uint64_t;

// The block and header format; goes into every header and into the application's info request.
inline constexpr Protocol BlockProtocol = 10;
// The peer protocol.
inline constexpr Protocol P2PProtocol = 7;
// The engine's version text.
inline constexpr const char* TMCoreSemVer = "0.33.0";
// The build-time commit text; empty in this build.
inline constexpr const char* GitCommit = "";

// "0.33.0", followed by "-" and GitCommit when that is not empty.
std::string Version();

}  // namespace engine::version
