// The pure pieces of the meta-information routes: hash forms and the file tree.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "client/api/torrents.h"
#include "client/util/ecode/ecode.h"
#include "platform/encoding/base32.h"
#include "platform/encoding/hex.h"
#include "platform/json/writer.h"

namespace client::api {

namespace ecode = util::ecode;
namespace pj = platform::json;
using util::files::P2PFiles;

namespace torrents {

namespace {

bool AllHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

constexpr std::string_view kLink = "magnet:?";

// The whole value of the link's "xt" parameter that names a BitTorrent info-hash (up to the next
// "&"), or the text up to its first "?" or "&" when it is no magnet link.
std::string_view HashPart(std::string_view text) {
  constexpr std::string_view kUrn = "xt=urn:btih:";
  if (text.substr(0, kLink.size()) == kLink) {
    std::string_view params = text.substr(kLink.size());
    while (!params.empty()) {
      const size_t amp = params.find('&');
      std::string_view p = params.substr(0, amp);
      if (p.substr(0, kUrn.size()) == kUrn) return p.substr(kUrn.size());
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
    return {};
  }
  return text.substr(0, text.find_first_of("?&"));
}

}  // namespace

platform::Result<std::string> NormaliseHash(std::string_view text) {
  // Front-ends also send links whose hash is followed by parameters after a "?".
  std::string_view h = HashPart(text);
  h = h.substr(0, h.find('?'));
  if (h.size() == 40 && AllHex(h)) {
    std::string out(h);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  if (h.size() == 32) {
    std::string upper(h);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto raw = platform::encoding::Base32Decode(upper);
    if (raw && raw->size() == 20) return platform::encoding::HexEncode(*raw);
  }
  return std::unexpected(ecode::InvalidHash.AsError());
}

std::string MagnetLink(std::string_view request, std::string_view hash) {
  // The engine reads a link's own parameters (trackers, name) only when its hash parameter is
  // well formed; a link whose hash runs on after a "?" is one it refuses.
  if (request.substr(0, kLink.size()) == kLink && HashPart(request).find('?') == std::string_view::npos) {
    return std::string(request);
  }
  return std::string(kMagnetPrefix) + std::string(hash);
}

namespace {

constexpr std::string_view kPadding = "_____padding_file_";

// The tree while it is built: nodes in one arena, each with an index of its children's names,
// so a torrent of many files in one folder costs one look-up per component.
struct Node {
  P2PFiles entry;  // without children; they are the `kids`
  std::vector<size_t> kids;
  std::unordered_map<std::string_view, size_t> index;  // names point into the nodes' entries
};

P2PFiles Take(std::vector<Node>& nodes, size_t at) {
  P2PFiles out = std::move(nodes[at].entry);
  out.content.reserve(nodes[at].kids.size());
  for (size_t k : nodes[at].kids) out.content.push_back(Take(nodes, k));
  return out;
}

}  // namespace

void WriteFiles(pj::Writer& w, const std::vector<P2PFiles>& files) {
  w.BeginArray();
  for (const auto& f : files) {
    w.BeginObject();
    w.Key("is_dir");
    w.Bool(f.is_dir);
    w.Key("size");
    w.Int(f.size);
    w.Key("name");
    w.String(f.name);
    w.Key("content");
    WriteFiles(w, f.content);
    w.EndObject();
  }
  w.EndArray();
}


Content CalContent(const p2p::MetaInfo& meta) {
  Content out;
  if (!meta.has_files) {
    out.info.push_back(P2PFiles{false, meta.length, meta.name, {}});
    out.total = meta.length;
    return out;
  }
  // Node 0 is the root; the index keys point into `names`, whose strings never move.
  std::vector<Node> nodes(1);
  std::vector<std::unique_ptr<std::string>> names;
  for (const auto& f : meta.files) {
    if (f.path.size() == 1 && f.path[0].compare(0, kPadding.size(), kPadding) == 0) continue;
    // Sizes wrap as 64-bit integers do; the engine has checked them already.
    out.total = int64_t(uint64_t(out.total) + uint64_t(f.length));
    size_t at = 0;
    for (size_t i = 0; i < f.path.size(); ++i) {
      const bool last = i + 1 == f.path.size();
      auto it = nodes[at].index.find(f.path[i]);
      size_t next;
      if (it == nodes[at].index.end()) {
        next = nodes.size();
        names.push_back(std::make_unique<std::string>(f.path[i]));
        Node n;
        n.entry = P2PFiles{!last, f.length, f.path[i], {}};
        nodes.push_back(std::move(n));
        nodes[at].kids.push_back(next);
        nodes[at].index.emplace(*names.back(), next);
      } else {
        next = it->second;
        P2PFiles& e = nodes[next].entry;
        e.size = int64_t(uint64_t(e.size) + uint64_t(f.length));
        if (!last) e.is_dir = true;
      }
      at = next;
    }
  }
  out.info.reserve(nodes[0].kids.size());
  for (size_t k : nodes[0].kids) out.info.push_back(Take(nodes, k));
  return out;
}

std::string FilesJson(const std::vector<P2PFiles>& files) {
  pj::Writer w;
  WriteFiles(w, files);
  auto text = w.Finish();
  return text ? *text : "[]";
}

}  // namespace torrents

}  // namespace client::api
