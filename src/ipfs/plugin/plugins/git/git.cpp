#include "ipfs/plugin/plugins/git/git.h"

#include <string_view>

#include "ipfs/core/coredag/dagtransl.h"
#include "platform/cid/cid.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/inflate.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::plugin::plugins::git {

namespace ipld = platform::ipld;
namespace mf = platform::multiformats;
using platform::Bytes;
using platform::ByteView;
using platform::Err;

namespace {

// A loose object is never larger than this once inflated.
constexpr size_t kMaxObject = 64u << 20;

Result<platform::cid::Cid> ShaCid(ByteView sha) {
  return platform::cid::Cid::NewV1(mf::kCodecGitRaw, mf::EncodeMultihash(sha, mf::kSha1));
}

Result<platform::cid::Cid> HexCid(std::string_view hex) {
  auto b = platform::encoding::HexDecode(hex);
  if (!b || b->size() != 20) return Err("git object: bad object name " + std::string(hex));
  return ShaCid(*b);
}

class GitNode final : public ipld::Node {
 public:
  GitNode(ipld::Block b, std::vector<ipld::Link> links)
      : block_(std::move(b)), links_(std::move(links)) {}
  platform::cid::Cid Cid() const override { return block_.Cid(); }
  Bytes RawData() const override {
    auto v = block_.RawData();
    return Bytes(v.begin(), v.end());
  }
  std::vector<ipld::Link> Links() const override { return links_; }
  Result<ipld::ResolvedLink> ResolveLink(const std::vector<std::string>& path) const override {
    // Link names may hold one "/" ("parents/0"): try the longest name first.
    for (size_t n = std::min<size_t>(2, path.size()); n >= 1; --n) {
      std::string name = path[0];
      for (size_t i = 1; i < n; ++i) name += "/" + path[i];
      for (const auto& l : links_) {
        if (l.Name == name) {
          return ipld::ResolvedLink{l, std::vector<std::string>(path.begin() + n, path.end())};
        }
      }
    }
    return Err(ipld::ErrLinkNotFound());
  }
  std::vector<std::string> Tree(const std::string& path, int) const override {
    std::vector<std::string> out;
    if (!path.empty()) return out;
    for (const auto& l : links_) out.push_back(l.Name);
    return out;
  }
  Result<uint64_t> Size() const override { return block_.Size(); }
  Result<ipld::NodeStat> Stat() const override {
    ipld::NodeStat s;
    s.Hash = Cid().String();
    s.NumLinks = static_cast<int64_t>(links_.size());
    s.BlockSize = static_cast<int64_t>(block_.Size());
    s.DataSize = s.BlockSize;
    s.CumulativeSize = s.BlockSize;
    return s;
  }
  std::shared_ptr<ipld::Node> Copy() const override { return std::make_shared<GitNode>(*this); }

 private:
  ipld::Block block_;
  std::vector<ipld::Link> links_;
};

// "tree <hex>", "parent <hex>", "object <hex>" header lines, up to the first empty line.
Result<std::vector<ipld::Link>> HeaderLinks(std::string_view content) {
  std::vector<ipld::Link> links;
  int parents = 0;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (line.empty()) break;
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    auto key = line.substr(0, sp);
    std::string name;
    if (key == "tree") name = "tree";
    else if (key == "parent") name = "parents/" + std::to_string(parents++);
    else if (key == "object") name = "object";
    else continue;
    auto c = HexCid(line.substr(sp + 1));
    if (!c) return std::unexpected(c.error());
    links.push_back(ipld::Link{name, 0, *c});
  }
  return links;
}

Result<std::vector<ipld::Link>> TreeLinks(ByteView content) {
  std::vector<ipld::Link> links;
  size_t i = 0;
  while (i < content.size()) {
    size_t sp = i;
    while (sp < content.size() && content[sp] != ' ') ++sp;
    size_t nul = sp;
    while (nul < content.size() && content[nul] != 0) ++nul;
    if (sp >= content.size() || nul >= content.size() || nul + 21 > content.size()) {
      return Err("git object: truncated tree entry");
    }
    std::string name(reinterpret_cast<const char*>(content.data()) + sp + 1, nul - sp - 1);
    auto c = ShaCid(content.subspan(nul + 1, 20));
    if (!c) return std::unexpected(c.error());
    links.push_back(ipld::Link{std::move(name), 0, *c});
    i = nul + 21;
  }
  return links;
}

}  // namespace

Result<std::shared_ptr<ipld::Node>> ParseObject(ByteView raw) {
  size_t nul = 0;
  while (nul < raw.size() && nul < 32 && raw[nul] != 0) ++nul;
  if (nul >= raw.size() || raw[nul] != 0) return Err("git object: no header");
  std::string_view header(reinterpret_cast<const char*>(raw.data()), nul);
  auto sp = header.find(' ');
  if (sp == std::string_view::npos) return Err("git object: malformed header");
  auto type = header.substr(0, sp);
  auto sizeText = header.substr(sp + 1);
  size_t size = 0;
  if (sizeText.empty() || sizeText.size() > 12) return Err("git object: malformed size");
  for (char ch : sizeText) {
    if (ch < '0' || ch > '9') return Err("git object: malformed size");
    size = size * 10 + static_cast<size_t>(ch - '0');
  }
  ByteView content = raw.subspan(nul + 1);
  if (content.size() != size) {
    return Err("git object: size " + std::to_string(size) + " does not match content of " +
               std::to_string(content.size()) + " bytes");
  }
  Result<std::vector<ipld::Link>> links = std::vector<ipld::Link>{};
  if (type == "tree") {
    links = TreeLinks(content);
  } else if (type == "commit" || type == "tag") {
    links = HeaderLinks(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  } else if (type != "blob") {
    return Err("git object: unrecognized object type: " + std::string(type));
  }
  if (!links) return std::unexpected(links.error());
  auto digest = mf::Sum(raw, mf::kSha1);
  if (!digest) return std::unexpected(digest.error());
  auto c = platform::cid::Cid::NewV1(mf::kCodecGitRaw, *digest);
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<ipld::Node>(std::make_shared<GitNode>(
      ipld::Block::WithCid(Bytes(raw.begin(), raw.end()), *c), std::move(*links)));
}

Result<std::shared_ptr<ipld::Node>> DecodeBlock(const ipld::Block& b) {
  auto n = ParseObject(b.RawData());
  if (!n) return n;
  if (!((*n)->Cid() == b.Cid())) return Err("git object: block does not match its CID");
  return n;
}

Result<std::vector<std::shared_ptr<ipld::Node>>> parseRawGit(ByteView input, uint64_t mhType,
                                                             int mhLen) {
  if (mhType != core::coredag::kHashTypeNotGiven && mhType != mf::kSha1) {
    return Err("unsupported mhType " + std::to_string(mhType));
  }
  if (mhLen != core::coredag::kHashLengthNotGiven && mhLen != 20) {
    return Err("invalid mhLen " + std::to_string(mhLen));
  }
  auto n = ParseObject(input);
  if (!n) return std::unexpected(n.error());
  return std::vector<std::shared_ptr<ipld::Node>>{*n};
}

Result<std::vector<std::shared_ptr<ipld::Node>>> parseZlibGit(ByteView input, uint64_t mhType,
                                                              int mhLen) {
  auto raw = platform::encoding::Inflate(input, platform::encoding::Compression::kZlib, kMaxObject);
  if (!raw) return std::unexpected(raw.error());
  return parseRawGit(*raw, mhType, mhLen);
}

}  // namespace ipfs::plugin::plugins::git
