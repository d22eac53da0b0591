// Feeds arbitrary bytes to the extraction of the IPFS node's "get" archive: it may fail, but
// never crash and never write anything outside the folder it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "client/ipfs/api/api_client.h"
#include "platform/http/body_reader.h"

#include "in_memory_request.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Root() {
  static const fs::path root = fuzzing::FreshFolder("get");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = Root();
  fs::path box = root / "box";
  fs::path save = box / "save";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(box, ec);
  platform::http::StringBodyReader body(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream progress;
  (void)client::ipfs::api::ExtractGetArchive(body, save.string(), progress);
  // Only the save path itself may have appeared, beside the folder nothing else.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path() != box) std::abort();
  }
  for (const auto& e : fs::directory_iterator(box, ec)) {
    if (e.path() != save) std::abort();
  }
  fs::remove_all(box, ec);
  return 0;
}
