// Feeds arbitrary bytes to the multipart file-tree reader as a request body would arrive. The
// first byte picks the read size, so parts split at every position. Whatever tree reads must
// write out as a multipart body again, and that body must read back without error to the
// same walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/files/files.h"
#include "ipfs/files/multipart.h"
#include "platform/http/test_util.h"

namespace {

using ipfs::files::Node;
using ipfs::files::NodeKind;

// Copies a tree into memory (files read whole, bounded by the input size) and lists it.
std::shared_ptr<Node> Copy(const std::shared_ptr<Node>& n, std::vector<std::string>& walk,
                           const std::string& path, bool& failed) {
  if (n->Kind() == NodeKind::Directory) {
    walk.push_back("d " + path);
    std::vector<ipfs::files::DirEntry> entries;
    auto it = static_cast<ipfs::files::Directory&>(*n).Entries();
    while (it->Next()) {
      entries.push_back({it->Name(), Copy(it->GetNode(), walk, path + "/" + it->Name(), failed)});
      if (failed) return nullptr;
    }
    if (it->Err()) failed = true;
    return std::make_shared<ipfs::files::SliceDirectory>(std::move(entries));
  }
  if (n->Kind() == NodeKind::Symlink) {
    auto& l = static_cast<ipfs::files::Symlink&>(*n);
    walk.push_back("l " + path + " " + l.Target());
    return std::make_shared<ipfs::files::Symlink>(l.Target());
  }
  auto data = static_cast<ipfs::files::File&>(*n).ReadAll();
  if (!data) {
    failed = true;
    return nullptr;
  }
  walk.push_back("f " + path + " " + *data);
  return ipfs::files::ReaderFile::FromString(*data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto dir = ipfs::files::NewMultipartDirectory(
      std::make_shared<platform::http::testing::TrickleReader>(body, step), "b");
  std::vector<std::string> walk;
  bool failed = false;
  auto copy = Copy(dir, walk, "", failed);
  if (failed || !copy) return 0;

  // Names made of path pieces nest under the empty-named entry differently when written; only
  // trees without empty names must come back identical.
  bool empty_name = false;
  for (const auto& w : walk) {
    if (w.find("//") != std::string::npos) empty_name = true;
  }
  ipfs::files::MultiFileReader writer(std::static_pointer_cast<ipfs::files::Directory>(copy), true);
  auto again_body = writer.ReadAll();
  if (!again_body) std::abort();
  auto again = ipfs::files::NewMultipartDirectory(
      std::make_shared<platform::http::StringBodyReader>(*again_body), writer.Boundary());
  std::vector<std::string> walk2;
  bool failed2 = false;
  Copy(again, walk2, "", failed2);
  if (failed2) std::abort();
  if (!empty_name && walk2 != walk) std::abort();
  return 0;
}
