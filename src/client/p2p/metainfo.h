// Reading torrent meta-information (a ".torrent" file, or what peers hand over for a magnet
// link): the bencoded record is decoded, its info dictionary checked by the BitTorrent engine,
// and the record encoded again in bencode with the info dictionary's own bytes kept, so the
// stored record still hashes to the same info-hash.
//
// Decoding is bounded: at most `kMaxMetaInfoBytes` of input, the engine's token and depth limits,
// and file paths of at most `kMaxPathComponents` components, so neither a truncated nor a hostile
// file can take more memory or stack than its size allows. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace client::p2p {

inline constexpr size_t kMaxMetaInfoBytes = 10 * 1024 * 1024;
inline constexpr size_t kMaxPathComponents = 256;

// One entry of the info dictionary's file list, as listed.
struct MetaFile {
  std::vector<std::string> path;
  int64_t length = 0;
};

struct MetaInfo {
  std::string info_hash;  // 40 lower-case hexadecimal digits
  std::string name;       // the info dictionary's name
  // A single-file torrent has no file list; its size is `length`.
  bool has_files = false;
  int64_t length = 0;
  std::vector<MetaFile> files;
  platform::Bytes encoded;  // the whole record, bencoded again
};

// Decodes a bencoded meta-information record. Fails on anything that is not a dictionary with a
// valid info dictionary.
platform::Result<MetaInfo> ReadMetaInfo(std::string_view bytes);

}  // namespace client::p2p
