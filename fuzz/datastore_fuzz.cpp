// Feeds arbitrary text to the datastore's parsers of outside text: hierarchical keys, the
// flat-file store's shard-function text and block keys. None may crash; a cleaned key cleans
// to itself and rebuilds from its elements; a shard function that parses prints to a text that
// parses to the same function, and names folders of its parameter's length; a block key that
// names a CID is the key of that CID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/blockstore/blockstore.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/key.h"

namespace {

using namespace platform;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  datastore::Key k(text);
  const std::string& s = k.String();
  Check(!s.empty() && s[0] == '/' && s.find("//") == std::string::npos);
  Check(datastore::Key(s) == k);
  Check(datastore::Key::WithNamespaces(k.List()) == k);
  Check(k.Parent() == k || k.Parent().IsAncestorOf(k));
  (void)k.Type();
  (void)k.Name();
  (void)k.Reverse();
  (void)datastore::FlatfsKeyIsValid(k);

  if (auto f = datastore::ParseShardFunc(text)) {
    Check(datastore::ParseShardFunc(f->String()).value() == *f);
    std::string_view name = text.substr(0, text.size() / 2);
    Check(f->Shard(name).size() == static_cast<size_t>(f->param));
  }

  auto key = datastore::Key::Raw("/blocks/" + std::string(text));
  if (auto c = blockstore::DsKeyToCid(key)) {
    Check(blockstore::DsKeyToCid(blockstore::CidToDsKey(*c)).value() == *c);
  }
  return 0;
}
