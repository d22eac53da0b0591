// Builds torrent file lists from arbitrary bytes (files separated by '\n', components by '/',
// each file's length from its first two bytes) and checks the file tree: padding files count
// nowhere, the total is the sum of the other lengths, no folder holds two entries of one name,
// and a folder's size covers its children's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/api/torrents.h"

namespace {

using client::util::files::P2PFiles;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckLevel(const std::vector<P2PFiles>& level, size_t depth) {
  Check(depth <= client::p2p::kMaxPathComponents);
  std::set<std::string> names;
  for (const auto& e : level) {
    Check(names.insert(e.name).second);
    int64_t children = 0;
    for (const auto& c : e.content) children += c.size;
    Check(e.size >= children);
    Check(e.content.empty() || e.is_dir);
    CheckLevel(e.content, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  client::p2p::MetaInfo meta;
  meta.name = "fuzz";
  meta.has_files = true;
  int64_t want = 0;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    client::p2p::MetaFile f;
    if (line.size() >= 2) {
      f.length = int64_t(uint8_t(line[0])) << 8 | uint8_t(line[1]);
      line.remove_prefix(2);
    }
    while (!line.empty() && f.path.size() < client::p2p::kMaxPathComponents) {
      const size_t slash = line.find('/');
      f.path.emplace_back(line.substr(0, slash));
      line = slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
    }
    const bool padding = f.path.size() == 1 && f.path[0].rfind("_____padding_file_", 0) == 0;
    if (!padding) want += f.length;
    meta.files.push_back(std::move(f));
  }
  auto c = client::api::torrents::CalContent(meta);
  Check(c.total == want);
  CheckLevel(c.info, 0);
  auto tree = nlohmann::json::parse(client::api::torrents::FilesJson(c.info), nullptr, false);
  Check(tree.is_array() && tree.size() == c.info.size());
  return 0;
}
