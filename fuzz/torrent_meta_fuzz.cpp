// Feeds arbitrary bytes to the torrent meta-information reader, as an upload or a peer would:
// none may crash or grow memory beyond the input's size, and whatever reads must give a file
// tree, and a record that reads again to the same torrent and encodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/api/torrents.h"
#include "client/p2p/metainfo.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = client::p2p::ReadMetaInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) return 0;
  Check(meta->info_hash.size() == 40);
  auto content = client::api::torrents::CalContent(*meta);
  auto tree = nlohmann::json::parse(client::api::torrents::FilesJson(content.info), nullptr, false);
  Check(tree.is_array());
  auto again = client::p2p::ReadMetaInfo(
      std::string_view(reinterpret_cast<const char*>(meta->encoded.data()), meta->encoded.size()));
  Check(again.has_value());
  Check(again->info_hash == meta->info_hash);
  Check(again->encoded == meta->encoded);
  return 0;
}
