#include "ipfs/tar/format.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/log/eventlog.h"
#include "ipfs/tar/ustar.h"
#include "ipfs/unixfs/file/unixfile.h"
#include "ipfs/unixfs/importer/layout.h"
#include "platform/chunker/chunker.h"

namespace ipfs::tar {

namespace cc = platform::concurrency;
namespace ipld = platform::ipld;
namespace phttp = platform::http;
using platform::Bytes;
using platform::Error;
using platform::Result;

namespace {
// Deeper than any path a file system takes (4,096 bytes hold at most 2,048 elements).
constexpr size_t kMaxNameDepth = 2048;
}  // namespace

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("tarfmt"));
  return *log;
}

constexpr std::string_view kRootData = "ipfs/tar";
constexpr size_t kRabinMin = 87381, kRabinAvg = 262144, kRabinMax = 393216;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The elements of an entry's escaped path, each already prefixed with "-".
std::vector<std::string> escapePath(const std::string& name) {
  size_t a = 0, e = name.size();
  while (a < e && name[a] == '/') ++a;
  while (e > a && name[e - 1] == '/') --e;
  std::vector<std::string> out;
  const std::string trimmed = name.substr(a, e - a);
  size_t start = 0;
  for (size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '/') {
      out.push_back("-" + trimmed.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

class MemSink final : public Sink {
 public:
  Result<void> Write(std::string_view d) override {
    data.append(d);
    return {};
  }
  std::string data;
};

Result<std::string> marshalHeader(const Header& h) {
  MemSink s;
  Writer w(s);
  if (auto r = w.WriteHeader(h); !r) return std::unexpected(r.error());
  return s.data;
}

// The tar reader's current entry as a splitter source.
class EntryReader final : public platform::chunker::Reader {
 public:
  explicit EntryReader(tar::Reader& tr) : tr_(tr) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    return tr_.Read(reinterpret_cast<char*>(buf.data()), buf.size());
  }

 private:
  tar::Reader& tr_;
};

// One path element while importing.
struct Elem {
  std::optional<Bytes> header;
  std::optional<ipld::Link> data;
  std::map<std::string, std::unique_ptr<Elem>> children;
};

Result<std::shared_ptr<ipld::ProtoNode>> Store(const cc::Context& ctx, const Elem& e,
                                               platform::blockstore::DAGService& ds) {
  auto nd = std::make_shared<ipld::ProtoNode>();
  if (e.header) nd->SetData(*e.header);
  if (e.data) nd->AddRawLink(*e.data);
  for (const auto& [name, child] : e.children) {
    auto c = Store(ctx, *child, ds);
    if (!c) return c;
    if (auto r = nd->AddNodeLink(name, **c); !r) return std::unexpected(r.error());
  }
  if (auto r = ds.Add(ctx, *nd); !r) return std::unexpected(r.error());
  return nd;
}

// Streams the archive back: each element's header, then its padded content or its children.
class TarReader final : public phttp::BodyReader {
 public:
  TarReader(cc::Context ctx, std::vector<ipld::Link> links,
            std::shared_ptr<platform::blockstore::DAGService> ds)
      : ctx_(std::move(ctx)), ds_(std::move(ds)) {
    stack_.push_back(Level{std::move(links), 0});
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (hdrOff_ < hdr_.size()) {
        const size_t k = std::min(n, hdr_.size() - hdrOff_);
        std::memcpy(buf, hdr_.data() + hdrOff_, k);
        hdrOff_ += k;
        return k;
      }
      if (file_) {
        auto r = file_->Read(buf, n);
        if (!r) return r;
        if (*r > 0) {
          count_ += static_cast<int64_t>(*r);
          return r;
        }
        pad_ = static_cast<size_t>((kBlockSize - count_ % kBlockSize) % kBlockSize);
        (void)file_->Close();
        file_.reset();
        continue;
      }
      if (pad_ > 0) {
        const size_t k = std::min(n, pad_);
        std::memset(buf, 0, k);
        pad_ -= k;
        return k;
      }
      while (!stack_.empty() && stack_.back().next >= stack_.back().links.size()) stack_.pop_back();
      if (stack_.empty()) return size_t{0};
      const ipld::Link link = stack_.back().links[stack_.back().next++];
      auto nd = ds_->Get(ctx_, link.Cid);
      if (!nd) return std::unexpected(nd.error());
      auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*nd);
      if (!pn) return platform::Err("expected protobuf dag node");
      auto data = pn->Data();
      hdr_.assign(data.begin(), data.end());
      hdrOff_ = 0;
      std::optional<ipld::Link> dataLink;
      for (const auto& l : pn->Links()) {
        if (l.Name == "data") {
          dataLink = l;
          break;
        }
      }
      if (dataLink) {
        auto content = ds_->Get(ctx_, dataLink->Cid);
        Result<std::shared_ptr<files::Node>> f =
            content ? unixfs::unixfile::NewUnixfsFile(ctx_, ds_, *content)
                    : Result<std::shared_ptr<files::Node>>(std::unexpected(content.error()));
        auto ff = f ? std::dynamic_pointer_cast<files::File>(*f) : nullptr;
        if (!ff) {
          const Error err = f ? Error("expected a file") : f.error();
          Log()->Errorf("dagreader error: {}", err.Text());
          return std::unexpected(err);
        }
        file_ = ff;
        count_ = 0;
      } else if (!pn->Links().empty()) {
        stack_.push_back(Level{pn->Links(), 0});
      }
    }
  }

 private:
  struct Level {
    std::vector<ipld::Link> links;
    size_t next = 0;
  };
  cc::Context ctx_;
  std::shared_ptr<platform::blockstore::DAGService> ds_;
  std::vector<Level> stack_;
  std::string hdr_;
  size_t hdrOff_ = 0;
  std::shared_ptr<files::File> file_;
  int64_t count_ = 0;
  size_t pad_ = 0;
};

}  // namespace

const Error& ErrNotTarchive() {
  static const auto* e = new Error("not an IPFS tarchive");
  return *e;
}

Result<std::shared_ptr<ipld::ProtoNode>> ImportTar(const cc::Context& ctx, phttp::BodyReader& r,
                                                   std::shared_ptr<platform::blockstore::DAGService> ds) {
  tar::Reader tr(r);
  Elem root;
  root.header = ToBytes(kRootData);
  for (;;) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    auto next = tr.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const Header& h = **next;
    auto hdr = marshalHeader(h);
    if (!hdr) return std::unexpected(hdr.error());
    std::optional<ipld::Link> dataLink;
    if (h.Size > 0 && h.Typeflag != TypeDir && h.Typeflag != TypeSymlink && h.Typeflag != TypeLink &&
        h.Typeflag != TypeChar && h.Typeflag != TypeBlock && h.Typeflag != TypeFifo) {
      auto src = std::make_shared<EntryReader>(tr);
      auto spl = platform::chunker::NewRabinMinMax(src, kRabinMin, kRabinAvg, kRabinMax);
      auto content = unixfs::importer::BuildDagFromReader(ds, std::move(spl));
      if (!content) return std::unexpected(content.error());
      auto size = (*content)->Size();
      if (!size) return std::unexpected(size.error());
      dataLink = ipld::Link{"data", *size, (*content)->Cid()};
    }
    const auto parts = escapePath(h.Name);
    // The tree is stored and released by recursion, one level per name element: a name may
    // be a megabyte long, so its depth is bounded before anything is built from it.
    if (parts.size() > kMaxNameDepth) {
      return platform::Err(fmt::format("tar entry name nests {} levels deep; at most {} are taken",
                                       parts.size(), kMaxNameDepth));
    }
    Elem* at = &root;
    for (const auto& part : parts) {
      auto& slot = at->children[part];
      if (!slot) slot = std::make_unique<Elem>();
      at = slot.get();
    }
    // A later entry at the same path takes the header and the content; children stay.
    at->header = ToBytes(*hdr);
    at->data = dataLink;
  }
  return Store(ctx, root, *ds);
}

Result<std::shared_ptr<phttp::BodyReader>> ExportTar(
    const cc::Context& ctx, std::shared_ptr<ipld::ProtoNode> root,
    std::shared_ptr<platform::blockstore::DAGService> ds) {
  auto data = root->Data();
  if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) != kRootData) {
    return std::unexpected(ErrNotTarchive());
  }
  return std::shared_ptr<phttp::BodyReader>(std::make_shared<TarReader>(ctx, root->Links(), ds));
}

}  // namespace ipfs::tar
