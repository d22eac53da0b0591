#include "ipfs/core/corehttp/gateway.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <set>
#include <tuple>

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/coreapi/resolve.h"
#include "ipfs/core/corehttp/gateway_cache.h"
#include "ipfs/core/corehttp/gateway_listing.h"
#include "ipfs/core/corehttp/gateway_seeker.h"
#include "ipfs/files/multipart.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/mfs/ops.h"
#include "ipfs/namesys/namesys.h"
#include "ipfs/unixfs/file/unixfile.h"
#include "platform/filestore/filestore.h"
#include "platform/http/content.h"
#include "platform/http/file_body.h"
#include "platform/http/headers.h"
#include "platform/http/mime.h"
#include "platform/ipld/node.h"
#include "platform/multiformats/multibase.h"
#include "platform/os/memory.h"

namespace ipfs::core::corehttp {

namespace http = platform::http;
namespace cc = platform::concurrency;
namespace mf = platform::multiformats;
using coreapi::CoreAPI;
using coreapi::Path;
using coreapi::ResolvedPath;
using http::Request;
using http::ResponseWriter;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/server"));
  return *log;
}

constexpr std::string_view kIpfsPathPrefix = "/ipfs/";
constexpr std::string_view kIpnsPathPrefix = "/ipns/";
constexpr auto kRequestDeadline = std::chrono::hours(1);
// What one gateway remembers of the immutable content it served (GatewayCache).
constexpr size_t kCacheBytes = 8 << 20;

// ---- paths ----

std::vector<std::string> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

// Slash paths are cleaned as Go's path.Clean does (files::CleanPath).
using files::CleanPath;

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string all;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!all.empty()) all += '/';
    all += e;
  }
  return all.empty() ? "" : CleanPath(all);
}

// A bare root: "/ipfs/<x>" or "/ipns/<x>" and nothing behind it.
bool IsBareRoot(std::string_view p) {
  if (!(p.starts_with("/ipfs/") || p.starts_with("/ipns/"))) return false;
  std::string_view rest = p.substr(6);
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

std::string getFilename(std::string_view p) {
  if (p.starts_with(kIpfsPathPrefix) || p.starts_with(kIpnsPathPrefix)) {
    std::string clean = CleanPath(p);
    if (std::count(clean.begin(), clean.end(), '/') <= 2) return "";
  }
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// ---- error replies ----

bool IsNoLink(const Error& e) { return e.Text().starts_with("no link named "); }

void webErrorWithCode(ResponseWriter& w, std::string_view message, const Error& err, int code) {
  const std::string text = std::string(message) + ": " + err.Text();
  http::WriteError(w, text, code);
  if (code >= 500) Log()->Warnf("server error: {}", text);
}

void webError(ResponseWriter& w, std::string_view message, const Error& err, int defaultCode) {
  if (IsNoLink(err) || err.Text() == "routing: not found") {
    webErrorWithCode(w, message, err, 404);
  } else if (err.Is(cc::DeadlineExceeded()) || err.Text() == cc::DeadlineExceeded().Text()) {
    webErrorWithCode(w, message, err, 408);
  } else {
    webErrorWithCode(w, message, err, defaultCode);
  }
}

void internalWebError(ResponseWriter& w, const Error& err) {
  webErrorWithCode(w, "internalWebError", err, 500);
}

// Closes an opened file tree when the request ends, whatever happened.
struct NodeCloser {
  std::shared_ptr<files::Node> n;
  ~NodeCloser() {
    if (n) (void)n->Close();
  }
};

// The node system's name resolution as the core API asks for it.
class NodeNames final : public coreapi::NameSystem {
 public:
  explicit NodeNames(std::shared_ptr<namesys::NameSystem> ns) : ns_(std::move(ns)) {}
  Result<std::string> Resolve(const cc::Context& ctx, const std::string& name) override {
    auto [p, err] = ns_->Resolve(ctx, name);
    if (err) return std::unexpected(*err);
    return p;
  }

 private:
  std::shared_ptr<namesys::NameSystem> ns_;
};

std::vector<std::string> cleanHeaderSet(std::vector<std::string> names) {
  std::set<std::string> set;
  for (const auto& n : names) set.insert(http::CanonicalKey(n));
  return {set.begin(), set.end()};
}

class gatewayHandler {
 public:
  // `filestore`: the node's file store, null when it has none.
  gatewayHandler(GatewayConfig c, std::shared_ptr<CoreAPI> api,
                 std::shared_ptr<const ListingTemplate> tmpl,
                 std::shared_ptr<platform::filestore::Filestore> filestore)
      : config_(std::move(c)), api_(std::move(api)), tmpl_(std::move(tmpl)), filestore_(std::move(filestore)) {
    http::Headers none;
    addUserHeaders(none);
    userHeaders_ = none.Fields();
  }

  void ServeHTTP(Request& r, ResponseWriter& w) {
    const bool get = r.method == "GET" || r.method == "HEAD";
    std::shared_ptr<const GatewayCache::Entry> known = get ? remembered(r.path) : nullptr;
    // A small file answered from what this gateway remembers reads no block and waits for
    // nothing but the client's socket, whose writes have a limit of their own: the request's
    // deadline bounds waits for content, and there is none to wait for.
    if (known && known->whole) return getOrHeadHandler(w, r, std::move(known));
    auto [ctx, cancel] = cc::WithTimeout(r.Context(), kRequestDeadline);
    struct Cancel {
      cc::CancelFunc f;
      ~Cancel() { f(); }
    } done{cancel};
    r.SetContext(ctx);
    if (config_.Writable) {
      if (r.method == "POST") return postHandler(w, r);
      if (r.method == "PUT") return putHandler(w, r);
      if (r.method == "DELETE") return deleteHandler(w, r);
    }
    if (get) return getOrHeadHandler(w, r, std::move(known));
    if (r.method == "OPTIONS") {
      addUserHeaders(w);
      w.WriteHeader(200);
      return;
    }
    std::string text = "Method " + r.method + " not allowed: ";
    if (config_.Writable) {
      http::WriteError(w, text + "bad request for " + r.path, 400);
    } else {
      http::WriteError(w, text + "read only access", 405);
    }
  }

 private:
  void addUserHeaders(ResponseWriter& w) {
    http::Headers& h = w.Header();
    if (!h.Empty()) return addUserHeaders(h);
    // Into an empty set they come out the same every time: as made once at the start.
    for (const auto& [k, v] : userHeaders_) h.Add(k, v);
  }
  void addUserHeaders(http::Headers& h) const {
    for (const auto& [k, vs] : config_.Headers) {
      h.Del(k);
      for (const auto& v : vs) h.Add(k, v);
    }
  }

  std::string gatewayPrefix(const Request& r) const {
    std::string prfx = r.header.Get("X-Ipfs-Gateway-Prefix");
    if (prfx.empty()) return "";
    for (const auto& p : config_.PathPrefixes) {
      if (prfx == p || prfx.starts_with(p + "/")) return prfx;
    }
    return "";
  }

  // What this gateway remembers of the "/ipfs/" path `urlPath`, while every block it stands on
  // is still stored; null otherwise. An "/ipfs/" path names content that cannot change: what
  // resolving it found before still holds while those blocks are there.
  std::shared_ptr<const GatewayCache::Entry> remembered(const std::string& urlPath) {
    if (!urlPath.starts_with(kIpfsPathPrefix)) return nullptr;
    auto known = cache_.Find(urlPath);
    if (known && !stillStored(*known)) {
      cache_.Erase(urlPath);
      return nullptr;
    }
    return known;
  }

  // Whether every block an entry stands on is still stored, and stored by the block store: the
  // store answers from its memory for blocks it has seen; a block it does not hold any more, or
  // one that is now read from a user's file, sends the request the full way.
  bool stillStored(const GatewayCache::Entry& e) const {
    for (const auto& c : e.blocks) {
      auto has = api_->blockstore->Has(c);
      if (!has || !*has || fileBacked(c)) return false;
    }
    return true;
  }

  // Whether the bytes of `c` are read from a user's file (a no-copy add) rather than held by
  // the block store: only the file store's read of the file can tell whether they still hold.
  bool fileBacked(const platform::cid::Cid& c) const {
    if (!filestore_) return false;
    auto has = filestore_->Manager().Has(c);
    return !has || *has;  // an unreadable reference is not remembered either
  }

  // The Suborigin header's value for `urlPath` ("ipfs000" and the root in lower-case base32),
  // or "" for a path too short to have a root.
  static std::string suboriginOf(const std::string& urlPath, const ResolvedPath& rp) {
    auto pieces = SplitN(urlPath, '/', 4);
    if (pieces.size() < 3) return "";
    const std::string& root = pieces[2];
    platform::Bytes rootBytes;
    if (pieces[1] == "ipfs" && rp.root.Defined()) {
      rootBytes = rp.root.ToBytes();  // the root of an /ipfs/ path is the CID it resolved from
    } else if (auto c = platform::cid::Decode(root)) {
      rootBytes = c->ToBytes();
    } else {
      std::string lower = ToLower(root);
      rootBytes.assign(lower.begin(), lower.end());
    }
    return pieces[1] + "000" + ToLower(mf::MultibaseEncode(mf::Multibase::kBase32, rootBytes));
  }

  // `known`: what `remembered` found for the request's path.
  void getOrHeadHandler(ResponseWriter& w, Request& r, std::shared_ptr<const GatewayCache::Entry> known) {
    const cc::Context& ctx = r.Context();
    const std::string urlPath = r.path;
    const std::string escapedPath = r.raw_path.empty() ? r.path : r.raw_path;
    const std::string prefix = gatewayPrefix(r);
    std::string originalUrlPath = prefix + urlPath;
    bool ipnsHostname = false;
    if (std::string hdr = r.header.Get("X-Ipns-Original-Path"); !hdr.empty()) {
      originalUrlPath = prefix + hdr;
      ipnsHostname = true;
    }

    if (r.header.Get("Service-Worker") == "script" && IsBareRoot(urlPath)) {
      webError(w, "navigator.serviceWorker", Error("registration is not allowed for this scope"),
               400);
      return;
    }

    const bool immutable = urlPath.starts_with(kIpfsPathPrefix);

    std::optional<ResolvedPath> fresh;
    std::vector<platform::cid::Cid> walked;
    if (!known) {
      auto parsed = coreapi::ParsePath(urlPath);
      if (!parsed) {
        webError(w, "invalid ipfs path", parsed.error(), 400);
        return;
      }
      auto resolved = coreapi::ResolvePathReading(*api_, ctx, *parsed, walked);
      if (!resolved) {
        const int code = resolved.error().Text() == coreapi::ErrOffline().Text() ? 503 : 404;
        webError(w, "ipfs resolve -r " + escapedPath, resolved.error(), code);
        return;
      }
      fresh = std::move(*resolved);
    }
    const ResolvedPath& rp = known ? known->resolved : *fresh;

    // The node reached, read by its CID through one session of the exchange (resolving the path
    // a second time would walk it, and any name in front, again), unless it is remembered.
    // A remembered whole node reads nothing through the session: it needs none.
    std::shared_ptr<platform::ipld::Node> nd = known ? known->file : nullptr;
    auto dag = nd && known->whole ? api_->dag : api_->getSession(ctx)->dag;
    if (!nd) {
      auto got = dag->Get(ctx, rp.cid);
      if (!got) {
        webError(w, "ipfs cat " + escapedPath, got.error(), 404);
        return;
      }
      nd = std::move(*got);
    }
    auto dr = unixfs::unixfile::NewUnixfsFile(ctx, dag, nd);
    if (!dr) {
      webError(w, "ipfs cat " + escapedPath, dr.error(), 404);
      return;
    }
    NodeCloser closer{*dr};
    const files::NodeKind kind = (*dr)->Kind();

    // An entry made by this request is kept once the request has served it (it may learn the
    // file's type on the way); until then it is this request's alone.
    std::shared_ptr<GatewayCache::Entry> learning;
    struct KeepAtEnd {
      GatewayCache& cache;
      const std::string& path;
      std::shared_ptr<GatewayCache::Entry>& e;
      ~KeepAtEnd() {
        if (e) cache.Put(path, std::move(e));
      }
    } keep{cache_, urlPath, learning};
    if (!known) {
      auto e = std::make_shared<GatewayCache::Entry>();
      e->cidText = rp.cid.String();
      e->etag = "\"" + e->cidText + "\"";
      if (immutable || !ipnsHostname) e->suborigin = suboriginOf(urlPath, rp);
      if (immutable && rp.remainder.empty()) {
        e->blocks = std::move(walked);
        if (e->blocks.empty() || e->blocks.back() != rp.cid) e->blocks.push_back(rp.cid);
      }
      // A path that stands on a block read from a user's file is resolved afresh each time: only
      // the file store's read of the file tells whether its bytes still hold, and a resolution
      // that fails on them answers as such.
      const bool keep = immutable && rp.remainder.empty() &&
                        std::none_of(e->blocks.begin(), e->blocks.end(),
                                     [&](const platform::cid::Cid& c) { return fileBacked(c); });
      if (keep) {
        // Only a file's node is shared between requests: they read it and nothing else.
        const size_t bytes = GatewayCache::NodeBytes(*nd);
        if (kind == files::NodeKind::File && bytes > 0 && bytes <= GatewayCache::kMaxNodeBytes) {
          e->file = GatewayCache::StandAlone(*nd);
          e->whole = e->file && e->file->Links().empty();
        }
        e->resolved = *fresh;
        known = e;
        learning = std::move(e);
      } else {
        e->resolved = *fresh;
        known = std::move(e);
      }
    }
    const GatewayCache::Entry& answer = *known;

    if (std::string inm = r.header.Get("If-None-Match");
        inm == answer.etag || (inm.starts_with("W/") && std::string_view(inm).substr(2) == answer.etag)) {
      w.WriteHeader(304);
      return;
    }

    addUserHeaders(w);
    w.Header().Set("X-IPFS-Path", urlPath);
    w.Header().Set("Etag", answer.etag);
    if (!ipnsHostname && !answer.suborigin.empty()) w.Header().Set("Suborigin", answer.suborigin);

    auto modtime = std::chrono::system_clock::now();
    if (kind == files::NodeKind::File || kind == files::NodeKind::Symlink) {
      auto file = std::dynamic_pointer_cast<files::File>(*dr);
      if (immutable) {
        w.Header().Set("Cache-Control", "public, max-age=29030400, immutable");
        modtime = std::chrono::system_clock::time_point(std::chrono::seconds(1));
      }
      std::string name;
      const std::string* knownType = nullptr;
      std::string* learnType = nullptr;
      if (std::string fn = r.Query().Get("filename"); !fn.empty()) {
        w.Header().Set("Content-Disposition", "inline; filename*=UTF-8''" + http::PathEscape(fn));
        name = fn;
      } else {
        name = getFilename(urlPath);
        // The type under the path's own name is the same at every request.
        if (learning) {
          learnType = &learning->fileType;
        } else if (!answer.fileType.empty()) {
          knownType = &answer.fileType;
        }
      }
      serveFile(w, r, name, modtime, file, knownType, learnType);
      return;
    }
    auto dir = std::dynamic_pointer_cast<files::Directory>(*dr);
    if (!dir) {
      internalWebError(w, Error("unsupported file type"));
      return;
    }

    auto idx = api_->Unixfs().Get(ctx, Path{"/ipfs/" + answer.cidText + "/index.html"});
    if (idx) {
      NodeCloser idxCloser{*idx};
      if (urlPath.ends_with("/") || r.Query().Get("go-get") == "1") {
        auto f = std::dynamic_pointer_cast<files::File>(*idx);
        if (!f || (*idx)->Kind() != files::NodeKind::File) {
          internalWebError(w, Error("file isn't a regular file"));
          return;
        }
        serveFile(w, r, "index.html", modtime, f);
        return;
      }
      http::Redirect(w, r, originalUrlPath + "/", 302);
      return;
    }
    if (!IsNoLink(idx.error())) {
      internalWebError(w, idx.error());
      return;
    }
    if (r.method == "HEAD") return;
    serveListing(w, r, *dir, rp, urlPath, originalUrlPath, prefix, ipnsHostname);
  }

  void serveListing(ResponseWriter& w, Request& r, files::Directory& dir, const ResolvedPath& rp,
                    const std::string& urlPath, const std::string& originalUrlPath,
                    const std::string& prefix, bool ipnsHostname) {
    (void)r;
    listingTemplateData data;
    auto it = dir.Entries();
    while (it->Next()) {
      directoryItem item;
      item.Name = it->Name();
      item.Size = "?";
      if (auto node = it->GetNode()) {
        if (auto size = node->Size(); size && *size) item.Size = sizeText(**size);
      }
      item.Path = JoinPath({originalUrlPath, item.Name});
      data.Listing.push_back(std::move(item));
    }
    if (auto err = it->Err()) {
      internalWebError(w, *err);
      return;
    }

    std::string backLink = prefix + urlPath;
    auto pathSplit = SplitN(backLink, '/', SIZE_MAX);
    const bool atRoot = pathSplit.size() == 3 || (pathSplit.size() == 4 && pathSplit[3].empty());
    if (!atRoot) backLink += backLink.ends_with("/") ? "./.." : "/..";
    if (ipnsHostname) {
      backLink = prefix + "/";
      if (pathSplit.size() > 5) {
        std::string parent;
        for (size_t i = 3; i < pathSplit.size() - 2; ++i) {
          if (!parent.empty()) parent += '/';
          parent += pathSplit[i];
        }
        backLink += CleanPath(parent) + "/";
      }
    }
    data.Path = originalUrlPath;
    data.BackLink = backLink;
    if (!originalUrlPath.starts_with(kIpfsPathPrefix)) data.Hash = rp.cid.String();

    const std::string page = tmpl_->Execute(data);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)http::WriteWhole(w, 200, page);
  }

  // `knownType`, when given, is the file's Content-Type found at an earlier request; the type
  // found here goes to `learnType`, when given.
  void serveFile(ResponseWriter& w, Request& r, const std::string& name,
                 std::chrono::system_clock::time_point modtime,
                 const std::shared_ptr<files::File>& file, const std::string* knownType = nullptr,
                 std::string* learnType = nullptr) {
    auto size = file->Size();
    if (!size || !*size) {
      http::WriteError(w, "cannot serve files with unknown sizes", 502);
      return;
    }
    lazySeeker content(SeekableFile(file), static_cast<int64_t>(**size));
    std::string ctype;
    if (file->Kind() == files::NodeKind::Symlink) {
      ctype = "inode/symlink";
    } else if (knownType) {
      ctype = *knownType;
    } else {
      ctype = http::TypeByExtension(http::PathExt(name));
      // A type sniffed from a read that failed part-way serves this answer only: it is not kept
      // for the path's later requests.
      bool sniffed = true;
      if (ctype.empty()) {
        char head[http::kSniffLen];
        size_t got = 0;
        while (got < sizeof head) {
          auto n = content.Read(head + got, sizeof head - got);
          if (!n) sniffed = false;
          if (!n || *n == 0) break;
          got += *n;
        }
        ctype = http::DetectContentType(std::string_view(head, got));
        if (!content.Seek(0, 0)) {
          http::WriteError(w, "seeker can't seek", 500);
          return;
        }
      }
      if (ctype.starts_with("text/html;")) ctype = "text/html";
      if (learnType && sniffed) *learnType = ctype;
    }
    w.Header().Set("Content-Type", ctype);
    http::ServeContent(w, r, name, modtime, content);
    // The blocks of a large file were read through buffers freed on this and the pool's
    // threads: that memory goes back to the system rather than stay with the process.
    platform::os::ReleaseAfterWork(static_cast<uint64_t>(content.BytesRead()));
  }

  // ---- writing ----

  struct IpfsTarget {
    platform::cid::Cid root;
    std::string inner;
  };

  static Result<IpfsTarget> parseIpfsPath(std::string_view p) {
    auto parsed = coreapi::ParsePath(p);
    if (!parsed) return std::unexpected(parsed.error());
    auto segs = coreapi::Segments(parsed->text);
    if (segs.empty() || segs[0] != "ipfs") {
      return platform::Err("WritableGateway: only ipfs paths supported");
    }
    if (segs.size() < 2) return platform::Err("WritableGateway: only ipfs paths supported");
    auto c = platform::cid::Decode(segs[1]);
    if (!c) return std::unexpected(c.error());
    IpfsTarget t;
    t.root = *c;
    for (size_t i = 2; i < segs.size(); ++i) {
      if (i > 2) t.inner += '/';
      t.inner += segs[i];
    }
    return t;
  }

  static std::pair<std::string, std::string> splitDir(const std::string& inner) {
    size_t slash = inner.rfind('/');
    if (slash == std::string::npos) return {"", inner};
    return {inner.substr(0, slash + 1), inner.substr(slash + 1)};
  }

  // The request body, read through without taking it from the request: the server still owns
  // it and drains what is left after the handler returns.
  class BorrowedBody final : public http::BodyReader {
   public:
    explicit BorrowedBody(http::BodyReader& body) : body_(body) {}
    Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }

   private:
    http::BodyReader& body_;
  };

  Result<ResolvedPath> addBody(Request& r) {
    auto file = std::make_shared<files::ReaderFile>(std::make_unique<BorrowedBody>(r.Body()));
    return api_->Unixfs().Add(r.Context(), file);
  }

  void created(ResponseWriter& w, Request& r, const std::string& cidText,
               const std::string& location) {
    addUserHeaders(w);
    w.Header().Set("IPFS-Hash", cidText);
    http::Redirect(w, r, location, 201);
  }

  void postHandler(ResponseWriter& w, Request& r) {
    auto p = addBody(r);
    if (!p) {
      webErrorWithCode(w, "internalWebError", p.error(), 500);
      return;
    }
    created(w, r, p->cid.String(), "/ipfs/" + p->cid.String());
  }

  // Where the steps a put and a delete share fail, each says its own words and codes: they
  // edit different entries (the file put in place, the one removed) and have always answered
  // differently, which callers may rely on.
  struct editText {
    std::string_view resolveRoot;
    int notProtobufCode;
    std::string_view mfsRoot;
    std::string_view lookup;
    std::string_view notDirectory;
    int notDirectoryCode;
    std::string_view unlink;
    int unlinkCode;
  };
  static constexpr editText kPutText{
      "WritableGateway: Could not create DAG from request", 400,
      "WritableGateway: failed to create MFS root",          "WritableGateway: failed to lookup directory",
      "WritableGateway: target directory is not a directory", 400,
      "WritableGateway: failed to replace existing file",    400};
  static constexpr editText kDeleteText{
      "WritableGateway: failed to resolve root CID",  500,
      "WritableGateway: failed to construct the MFS root", "WritableGateway: failed to look up parent",
      "WritableGateway: parent is not a directory",   500,
      "WritableGateway: failed to remove file",       500};

  // The entry a put or a delete edits: the root it starts from, the directory part of the
  // path inside it (empty for the root itself, else ending in '/') and the entry's name.
  struct editTarget {
    IpfsTarget target;
    std::string dirPart;
    std::string name;
    std::shared_ptr<platform::ipld::ProtoNode> rootNode;
  };

  // Parses the path and reads its root; nothing once the error is written.
  std::optional<editTarget> beginEdit(ResponseWriter& w, Request& r, const editText& text) {
    auto target = parseIpfsPath(r.path);
    if (!target) {
      webError(w, "WritableGateway: failed to parse the path", target.error(), 400);
      return std::nullopt;
    }
    if (target->inner.empty() || target->inner == "/") {
      http::WriteError(w, "WritableGateway: empty path", 400);
      return std::nullopt;
    }
    editTarget e;
    std::tie(e.dirPart, e.name) = splitDir(target->inner);
    auto rootNode = api_->Dag().Get(r.Context(), target->root);
    if (!rootNode) {
      webError(w, text.resolveRoot, rootNode.error(), 500);
      return std::nullopt;
    }
    e.rootNode = std::dynamic_pointer_cast<platform::ipld::ProtoNode>(*rootNode);
    if (!e.rootNode) {
      webError(w, "Cannot read non protobuf nodes through gateway", platform::ipld::ErrNotProtobuf(),
               text.notProtobufCode);
      return std::nullopt;
    }
    e.target = std::move(*target);
    return e;
  }

  std::shared_ptr<mfs::Root> editRoot(ResponseWriter& w, Request& r, const editTarget& e, const editText& text) {
    auto root = mfs::Root::NewRoot(r.Context(), api_->dag, e.rootNode, nullptr);
    if (!root) {
      webError(w, text.mfsRoot, root.error(), 400);
      return nullptr;
    }
    return *root;
  }

  // The directory holding the edited entry, with the entry gone from it; null once the error
  // is written. An entry that was not there is no error.
  std::shared_ptr<mfs::Directory> clearEntry(ResponseWriter& w, mfs::Root& root, const editTarget& e,
                                             const editText& text) {
    std::shared_ptr<mfs::FSNode> node;
    if (e.dirPart.empty()) {
      node = root.GetDirectory();
    } else {
      auto found = mfs::Lookup(root, e.dirPart);
      if (!found) {
        webError(w, text.lookup, found.error(), 500);
        return nullptr;
      }
      node = *found;
    }
    auto dir = std::dynamic_pointer_cast<mfs::Directory>(node);
    if (!dir) {
      http::WriteError(w, text.notDirectory, text.notDirectoryCode);
      return nullptr;
    }
    if (auto rm = dir->Unlink(e.name); !rm && !rm.error().Is(mfs::ErrNotExist())) {
      webError(w, text.unlink, rm.error(), text.unlinkCode);
      return nullptr;
    }
    return dir;
  }

  // Answers with the edited root's new CID, sending the client to `inner` under it.
  void finishEdit(ResponseWriter& w, Request& r, mfs::Root& root, std::string_view inner) {
    auto nnode = root.GetDirectory()->GetNode();
    if (!nnode) {
      webError(w, "WritableGateway: failed to finalize", nnode.error(), 500);
      return;
    }
    const std::string newCid = (*nnode)->Cid().String();
    created(w, r, newCid, JoinPath({"/ipfs/", newCid, inner}));
  }

  void putHandler(ResponseWriter& w, Request& r) {
    const cc::Context& ctx = r.Context();
    auto e = beginEdit(w, r, kPutText);
    if (!e) return;
    auto added = addBody(r);
    if (!added) {
      webError(w, "WritableGateway: could not create DAG from request", added.error(), 500);
      return;
    }
    auto newNode = api_->Dag().Get(ctx, added->cid);
    if (!newNode) {
      webError(w, "WritableGateway: failed to resolve new file", newNode.error(), 500);
      return;
    }
    auto root = editRoot(w, r, *e, kPutText);
    if (!root) return;
    if (!e->dirPart.empty()) {
      mfs::MkdirOpts opts;
      opts.Mkparents = true;
      opts.Flush = false;
      if (auto mk = mfs::Mkdir(*root, e->dirPart, opts); !mk) {
        webError(w, "WritableGateway: failed to create MFS directory", mk.error(), 500);
        return;
      }
    }
    auto dir = clearEntry(w, *root, *e, kPutText);
    if (!dir) return;
    if (auto link = dir->AddChild(e->name, *newNode); !link) {
      webError(w, "WritableGateway: failed to link file into directory", link.error(), 500);
      return;
    }
    finishEdit(w, r, *root, e->target.inner);
  }

  void deleteHandler(ResponseWriter& w, Request& r) {
    auto e = beginEdit(w, r, kDeleteText);
    if (!e) return;
    auto root = editRoot(w, r, *e, kDeleteText);
    if (!root) return;
    if (!clearEntry(w, *root, *e, kDeleteText)) return;
    finishEdit(w, r, *root, e->dirPart);
  }

  GatewayConfig config_;
  // The configured headers as `addUserHeaders` leaves them in an empty set.
  std::vector<http::Headers::Field> userHeaders_;
  std::shared_ptr<CoreAPI> api_;
  std::shared_ptr<const ListingTemplate> tmpl_;
  GatewayCache cache_{kCacheBytes};
  std::shared_ptr<platform::filestore::Filestore> filestore_;
};

}  // namespace

// ---- the lazy seeker ----

namespace {

class DagSeekable final : public Seekable {
 public:
  explicit DagSeekable(std::shared_ptr<unixfs::unixfile::ufsFile> f) : f_(std::move(f)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = f_->Reader().Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    if (r.n > 0 || !r.err || r.err->Is(unixfs::io::ErrEOF()) ||
        r.err->Text() == unixfs::io::ErrEOF().Text()) {
      return r.n;
    }
    return std::unexpected(*r.err);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto r = f_->Reader().Seek(offset, whence);
    if (r.err) return std::unexpected(*r.err);
    return r.pos;
  }
  Result<void> Close() override { return f_->Close(); }
  Result<size_t> SendTo(http::ResponseWriter& w, size_t n) override {
    struct Sink final : unixfs::io::FileSink {
      http::ResponseWriter& w;
      explicit Sink(http::ResponseWriter& to) : w(to) {}
      Result<void> WriteFile(int fd, int64_t offset, size_t len) override {
        return http::WriteFileTo(w, fd, offset, len);
      }
    } sink(w);
    return f_->Reader().SendFile(sink, n);
  }

 private:
  std::shared_ptr<unixfs::unixfile::ufsFile> f_;
};

// A link's target, held in memory.
class TextSeekable final : public Seekable {
 public:
  explicit TextSeekable(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= text_.size()) return size_t{0};
    size_t take = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos_) : static_cast<int64_t>(text_.size());
    if (whence < 0 || whence > 2 || base + offset < 0) return platform::Err("invalid seek");
    pos_ = static_cast<size_t>(base + offset);
    return base + offset;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

class UnseekableFile final : public Seekable {
 public:
  explicit UnseekableFile(std::shared_ptr<files::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  Result<int64_t> Seek(int64_t, int) override {
    return std::unexpected(unixfs::io::ErrSeekNotSupported());
  }
  Result<void> Close() override { return f_->Close(); }

 private:
  std::shared_ptr<files::File> f_;
};

// A reader reporting positions other than the ones asked for is given this many tries.
constexpr int kSeekTries = 3;

}  // namespace

std::unique_ptr<Seekable> SeekableFile(std::shared_ptr<files::File> f) {
  if (auto link = std::dynamic_pointer_cast<files::Symlink>(f)) {
    return std::make_unique<TextSeekable>(link->Target());
  }
  if (auto u = std::dynamic_pointer_cast<unixfs::unixfile::ufsFile>(f)) {
    return std::make_unique<DagSeekable>(std::move(u));
  }
  return std::make_unique<UnseekableFile>(std::move(f));
}

Result<int64_t> lazySeeker::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0:
      break;
    case 1:
      base = offset_;
      break;
    case 2:
      base = size_;
      break;
    default:
      return platform::Err("invalid whence: " + std::to_string(whence));
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    return platform::Err("invalid seek offset");
  }
  offset_ = base + offset;
  return offset_;
}

Result<void> lazySeeker::reachOffset() {
  for (int tries = 0; realOffset_ != offset_; ++tries) {
    if (tries == kSeekTries) {
      return platform::Err("seek to " + std::to_string(offset_) + " did not reach it");
    }
    auto pos = reader_->Seek(offset_, 0);
    if (!pos) return std::unexpected(pos.error());
    realOffset_ = *pos;
  }
  return {};
}

Result<size_t> lazySeeker::Read(char* buf, size_t n) {
  if (offset_ >= size_) return size_t{0};
  if (auto at = reachOffset(); !at) return std::unexpected(at.error());
  auto got = reader_->Read(buf, n);
  if (!got) return got;
  offset_ += static_cast<int64_t>(*got);
  realOffset_ += static_cast<int64_t>(*got);
  read_ += static_cast<int64_t>(*got);
  return got;
}

Result<size_t> lazySeeker::SendTo(http::ResponseWriter& w, size_t n) {
  if (offset_ >= size_) return size_t{0};
  if (auto at = reachOffset(); !at) return std::unexpected(at.error());
  auto sent = reader_->SendTo(w, n);
  if (!sent) return sent;
  offset_ += static_cast<int64_t>(*sent);
  realOffset_ += static_cast<int64_t>(*sent);
  // Not counted in read_: bytes the kernel moved from the file never passed through this
  // process's heap, so they are no reason to hand memory back.
  return sent;
}

// ---- options ----

http::Handler recoverFaults(http::Handler inner) {
  return [inner = std::move(inner)](Request& r, ResponseWriter& w) {
    std::string fault;
    try {
      inner(r, w);
      return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    Log()->Error("A panic occurred in the gateway handler!");
    Log()->Error(fault);
    std::cerr << "gateway handler fault: " << fault << '\n';
    // A fault is never answered as a success: a reply not yet begun becomes a server error.
    if (!w.HeaderWritten()) http::WriteError(w, "internalWebError: " + fault, 500);
  };
}

ServeOption GatewayOption(bool writable, std::vector<std::string> paths) {
  return [writable, paths = std::move(paths)](
             const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr&,
             const std::shared_ptr<http::ServeMux>& mux) -> Result<std::shared_ptr<http::ServeMux>> {
    auto cfg = node->Repo->Config();
    if (!cfg) return std::unexpected(cfg.error());
    coreapi::NameHooks hooks;
    if (node->Namesys) hooks.Namesys = std::make_shared<NodeNames>(node->Namesys);
    auto api = CoreAPI::NewCoreAPI(node, {coreapi::FetchBlocks(!(*cfg)->Gateway.NoFetch)}, hooks);
    if (!api) return std::unexpected(api.error());
    auto tmpl = listingTemplate();
    if (!tmpl) return std::unexpected(tmpl.error());

    GatewayConfig gc;
    if ((*cfg)->Gateway.HTTPHeaders) {
      for (const auto& [k, v] : *(*cfg)->Gateway.HTTPHeaders) gc.Headers[http::CanonicalKey(k)] = v;
    }
    if (!gc.Headers.contains("Access-Control-Allow-Origin")) gc.Headers["Access-Control-Allow-Origin"] = {"*"};
    if (!gc.Headers.contains("Access-Control-Allow-Methods")) gc.Headers["Access-Control-Allow-Methods"] = {"GET"};
    std::vector<std::string> allow = {"Content-Type", "User-Agent", "Range", "X-Requested-With"};
    const auto& ah = gc.Headers["Access-Control-Allow-Headers"];
    allow.insert(allow.end(), ah.begin(), ah.end());
    gc.Headers["Access-Control-Allow-Headers"] = cleanHeaderSet(allow);
    std::vector<std::string> expose = {"Content-Range", "X-Chunked-Output", "X-Stream-Output"};
    const auto& eh = gc.Headers["Access-Control-Expose-Headers"];
    expose.insert(expose.end(), eh.begin(), eh.end());
    gc.Headers["Access-Control-Expose-Headers"] = cleanHeaderSet(expose);
    gc.Writable = writable;
    if ((*cfg)->Gateway.PathPrefixes) gc.PathPrefixes = *(*cfg)->Gateway.PathPrefixes;

    auto gw = std::make_shared<gatewayHandler>(std::move(gc), *api, *tmpl, node->Filestore);
    auto handler = recoverFaults([gw](Request& r, ResponseWriter& w) { gw->ServeHTTP(r, w); });
    for (const auto& p : paths) mux->Handle(p + "/", handler);
    return mux;
  };
}

ServeOption IPNSHostnameOption() {
  return [](const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr&,
            const std::shared_ptr<http::ServeMux>& mux) -> Result<std::shared_ptr<http::ServeMux>> {
    auto child = std::make_shared<http::ServeMux>();
    mux->Handle("/", [node, child](Request& r, ResponseWriter& w) {
      const std::string_view host = std::string_view(r.host).substr(0, r.host.find(':'));
      // Most requests name the gateway by address: they pass straight on.
      if (!host.empty() && node->Namesys && namesys::IsDomain(host)) {
        auto [ctx, cancel] = cc::WithCancel(node->Context());
        struct Cancel {
          cc::CancelFunc f;
          ~Cancel() { f(); }
        } done{cancel};
        const std::string name = std::string(kIpnsPathPrefix) + std::string(host);
        auto [p, err] = node->Namesys->Resolve(ctx, name, {namesys::Depth(1)});
        if (!err || err->Is(namesys::ErrResolveRecursion())) {
          r.header.Set("X-Ipns-Original-Path", r.path);
          r.path = name + r.path;
          if (!r.raw_path.empty()) r.raw_path = name + r.raw_path;
          r.target = name + r.target;
        }
      }
      child->ServeHTTP(r, w);
    });
    return child;
  };
}

}  // namespace ipfs::core::corehttp
