// Feeds arbitrary bytes to the IPFS node's configuration reader, as a repository's "config"
// file would hand them over. Nothing may crash; a record that decodes writes JSON that decodes
// again into a record that writes the same JSON (the file form is stable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipfs/config/config.h"
#include "ipfs/config/serialize/serialize.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view first = ipfs::config::serialize::FirstJsonValue(text);
  Check(first.size() <= text.size());
  ipfs::config::Config c;
  if (!platform::json::Unmarshal(first, c)) return 0;
  auto once = ipfs::config::Marshal(c);
  if (!once) return 0;  // e.g. a number too large for the writer
  ipfs::config::Config again;
  Check(platform::json::Unmarshal(*once, again).has_value());
  auto twice = ipfs::config::Marshal(again);
  Check(twice.has_value() && *twice == *once);
  (void)c.BootstrapPeers();
  (void)c.Identity.DecodePrivateKey("");
  return 0;
}
