#include "ipfs/assets/assets.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "ipfs/assets/bindata.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/unixfs/importer/layout.h"
#include "platform/chunker/chunker.h"
#include "platform/encoding/inflate.h"
#include "platform/gotext/strconv.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::assets {

using platform::Err;

namespace {
// Our own assets are small; a stream that inflates past this is damaged.
constexpr size_t kMaxAsset = 16u << 20;
}  // namespace

Result<platform::Bytes> bindataRead(platform::ByteView data, const std::string& name) {
  auto out = platform::encoding::Inflate(data, platform::encoding::Compression::kGzip, kMaxAsset);
  if (!out) return Err("Read " + platform::gotext::Quote(name) + ": " + out.error().Text());
  return out;
}

Result<platform::Bytes> Asset(const std::string& name) {
  std::string canonical = name;
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  for (const auto& e : Bindata()) {
    if (canonical != e.name) continue;
    auto b = bindataRead(platform::ByteView(e.data, e.size), e.name);
    if (!b) return Err("Asset " + name + " can't read by error: " + b.error().Text());
    return b;
  }
  return Err("Asset " + name + " not found");
}

const std::vector<std::string>& initDocPaths() {
  static const auto* paths = new std::vector<std::string>([] {
    std::vector<std::string> p;
    for (const char* f : {"about", "readme", "help", "contact", "security-notes", "quick-start",
                          "ping"}) {
      p.push_back((std::filesystem::path("init-doc") / f).string());
    }
    return p;
  }());
  return *paths;
}

Result<platform::cid::Cid> addAssetList(core::node::IpfsNode& node,
                                        const std::vector<std::string>& paths) {
  auto ctx = node.Context();
  std::shared_ptr<platform::ipld::ProtoNode> dir = platform::unixfs::EmptyDirNode();
  if (auto r = node.DAG->Add(ctx, *dir); !r) return std::unexpected(r.error());
  for (const auto& p : paths) {
    auto data = Asset(p);
    if (!data) {
      return Err("assets: could load Asset '" + p + "': " + data.error().Text());
    }
    // The add pipeline's defaults: 256 KiB chunks, balanced layout, CID version 0, no pin.
    auto file = unixfs::importer::BuildDagFromReader(
        node.DAG, platform::chunker::NewSizeSplitter(
                      std::make_shared<platform::chunker::BytesReader>(std::move(*data)), 262144));
    if (!file) return std::unexpected(file.error());
    std::string name = p;
    std::replace(name.begin(), name.end(), '\\', '/');
    name = std::filesystem::path(name).filename().string();
    auto next = dir->CopyProto();
    (void)next->RemoveNodeLink(name);  // a link of the same name is replaced
    if (auto r = next->AddNodeLink(name, **file); !r) return std::unexpected(r.error());
    if (auto r = node.DAG->Add(ctx, *next); !r) return std::unexpected(r.error());
    dir = std::move(next);
  }
  if (auto r = node.Pinning->Pin(ctx, *dir, true); !r) return std::unexpected(r.error());
  if (auto r = node.Pinning->Flush(ctx); !r) return std::unexpected(r.error());
  return dir->Cid();
}

}  // namespace ipfs::assets
