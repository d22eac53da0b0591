// Multicodec: the codes that name the content type of a block inside a content identifier, and
// the names the node's commands accept for them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::multiformats {

inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecDagProtobuf = 0x70;
inline constexpr uint64_t kCodecDagCBOR = 0x71;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;
inline constexpr uint64_t kCodecGitRaw = 0x78;
inline constexpr uint64_t kCodecDagJSON = 0x0129;

// The codec table in ascending code order, one name per code as the listings show them ("raw",
// "protobuf", "cbor", "git-raw", the chain codecs). libp2p-key has no row of its own.
const std::vector<std::pair<uint64_t, std::string_view>>& CodecTable();

// The code of a codec name: every name of the table and also "v0" (dag-pb in a version-0
// identifier), "dag-pb", "dag-cbor", "libp2p-key" and "dag-json".
std::optional<uint64_t> CodecFromName(std::string_view name);

// The name of a code as the listings show it, or "codec?" and the number for an unknown code.
std::string CodecName(uint64_t code);

}  // namespace platform::multiformats
