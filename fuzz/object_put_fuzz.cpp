// Feeds arbitrary input to the object view's Put, the decoder behind "object put": the first
// byte picks the input encoding (json, xml, protobuf or an unknown one) and the data-field
// encoding (text, base64 or an unknown one); the rest is the input. None may crash, and an
// accepted input names a defined CID under "/ipfs/". The node keeps nothing (a nil repository),
// so the store does not grow over a run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipfs/core/coreapi/coreapi.h"
#include "platform/http/body_reader.h"

namespace {

using namespace ipfs::core;

void Check(bool ok) {
  if (!ok) std::abort();
}

coreapi::CoreAPI& Api() {
  static std::shared_ptr<node::IpfsNode> nd = [] {
    node::BuildCfg cfg;
    cfg.NilRepo = true;
    auto n = node::NewNode(platform::concurrency::Background(), std::move(cfg));
    Check(n.has_value());
    return *n;
  }();
  static std::shared_ptr<coreapi::CoreAPI> api = coreapi::CoreAPI::NewCoreAPI(nd).value();
  return *api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kInput[] = {"json", "xml", "protobuf", "yaml"};
  static const char* const kData[] = {"text", "base64", "text", "hex"};
  ipfs::httpapi::ObjectPutSettings s;
  s.InputEnc = kInput[data[0] & 3];
  s.DataType = kData[(data[0] >> 2) & 3];
  platform::http::StringBodyReader body(
      std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  auto p = Api().Object().Put(platform::concurrency::Background(), body, s);
  if (p) {
    Check(p->cid.Defined());
    Check(p->text.rfind("/ipfs/", 0) == 0);
  }
  return 0;
}
