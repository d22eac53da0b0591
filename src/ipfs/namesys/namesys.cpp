#include "ipfs/namesys/namesys.h"

#include <resolv.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "ipfs/log/eventlog.h"
#include "ipfs/namesys/publisher.h"
#include "multiaddr/madns/madns.h"
#include "p2p/core/peer/peer.h"
#include "p2p/ipns/record.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/base58.h"
#include "platform/gotext/strconv.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::namesys {

namespace cc = platform::concurrency;
using cc::Task;
using platform::Error;
using std::chrono::nanoseconds;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("namesys"));
  return *log;
}

cc::AnyExecutor NetExecutor() { return cc::ExecutorPool::Network().Executor(); }

// Waits until `out` takes `v` or `ctx` ends; false when the context ended first.
template <class T>
Task<bool> Emit(Context ctx, Chan<T> out, T v) {
  bool sent = false;
  cc::Select sel;
  sel.Send(out, std::move(v), [&] { sent = true; }).Done(ctx);
  co_await cc::AsyncRun(sel);
  co_return sent;
}

// A stream that already holds `v` and is closed.
template <class T>
Chan<T> Single(T v) {
  auto ch = Chan<T>::Make(1);
  ch.Send(std::move(v));
  ch.Close();
  return ch;
}

OnceResult ErrOnce(Error e) { return OnceResult{"", nanoseconds(0), std::move(e)}; }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

const Error& ErrResolveFailed() {
  static const auto* e = new Error("could not resolve name");
  return *e;
}
const Error& ErrResolveRecursion() {
  static const auto* e = new Error("could not resolve name (recursion limit exceeded)");
  return *e;
}

ResolveOpt Depth(uint64_t depth) {
  return [depth](ResolveOpts& o) { o.Depth = depth; };
}
ResolveOpt DhtRecordCount(uint64_t count) {
  return [count](ResolveOpts& o) { o.DhtRecordCount = count; };
}
ResolveOpt DhtTimeout(nanoseconds timeout) {
  return [timeout](ResolveOpts& o) { o.DhtTimeout = timeout; };
}
ResolveOpts ProcessOpts(const std::vector<ResolveOpt>& opts) {
  ResolveOpts o;
  for (const auto& f : opts) f(o);
  return o;
}

// ---- paths ------------------------------------------------------------------------------------

namespace {

std::vector<std::string_view> SplitSlashes(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

// The one path parser of the node: the core API's path handling and the name system's answers
// must name a bad path with the same words.
Result<std::string> ParsePath(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return platform::Err("invalid path " + platform::gotext::Quote(text) + ": " + why);
  };
  const std::vector<std::string_view> parts = SplitSlashes(text);
  if (parts.size() == 1) {
    if (text.empty()) return bad("empty");
    if (auto c = platform::cid::Decode(text)) return "/ipfs/" + c->String();
  }
  if (!parts[0].empty()) {
    if (auto c = platform::cid::Decode(parts[0]); !c) return bad(c.error().Text());
    return "/ipfs/" + std::string(text);
  }
  if (parts.size() < 3) return bad("path does not begin with '/'");
  const std::string_view ns = parts[1];
  if (ns == "ipfs" || ns == "ipld") {
    if (parts[2].empty()) return bad("not enough path components");
    if (auto c = platform::cid::Decode(parts[2]); !c) return bad("invalid CID: " + c.error().Text());
  } else if (ns == "ipns") {
    if (parts[2].empty()) return bad("not enough path components");
  } else {
    return bad("unknown namespace " + platform::gotext::Quote(ns));
  }
  return std::string(text);
}

Result<std::string> JoinPath(std::string_view path, std::string_view rest) {
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return ParsePath(p + "/" + std::string(rest));
}

// ---- recursion --------------------------------------------------------------------------------

namespace {

Task<void> ForwardRecursive(std::shared_ptr<StepResolver> r, Context ctx, cc::CancelFunc cancel,
                            std::string name, Chan<OnceResult> step, Chan<ResolveResult> out,
                            ResolveOpts opts) {
  Chan<ResolveResult> sub;
  cc::CancelFunc subCancel;
  auto finish = [&] {
    if (subCancel) subCancel();
    out.Close();
    cancel();
  };
  for (;;) {
    if (!step && !sub) break;
    std::optional<OnceResult> got;
    std::optional<ResolveResult> fromSub;
    bool stepClosed = false, subClosed = false, done = false;
    cc::Select sel;
    sel.Recv(step, [&](OnceResult v, bool ok) {
         if (ok) got = std::move(v);
         else stepClosed = true;
       })
        .Recv(sub, [&](ResolveResult v, bool ok) {
          if (ok) fromSub = std::move(v);
          else subClosed = true;
        })
        .Done(ctx, [&] { done = true; });
    co_await cc::AsyncRun(sel);
    if (done) break;
    if (stepClosed) step = {};
    if (subClosed) sub = {};
    if (fromSub) {
      auto op = Emit(ctx, out, std::move(*fromSub));
      co_await std::move(op);
      continue;
    }
    if (!got) continue;
    if (got->err) {
      auto op = Emit(ctx, out, ResolveResult{"", std::move(got->err)});
      co_await std::move(op);
      finish();
      co_return;
    }
    Log()->Debugf("resolved {} to {}", name, got->value);
    if (!StartsWith(got->value, "/ipns/")) {
      auto op = Emit(ctx, out, ResolveResult{got->value, std::nullopt});
      co_await std::move(op);
      continue;
    }
    if (opts.Depth == 1) {
      auto op = Emit(ctx, out, ResolveResult{got->value, ErrResolveRecursion()});
      co_await std::move(op);
      continue;
    }
    ResolveOpts subOpts = opts;
    if (subOpts.Depth > 1) subOpts.Depth--;
    if (subCancel) subCancel();
    auto [subCtx, c] = cc::WithCancel(ctx);
    subCancel = c;
    sub = resolveAsync(r, subCtx, got->value.substr(6), subOpts);
  }
  finish();
}

}  // namespace

Chan<ResolveResult> resolveAsync(std::shared_ptr<StepResolver> r, const Context& ctx,
                                 const std::string& name, const ResolveOpts& opts) {
  auto [cctx, cancel] = cc::WithCancel(ctx);
  auto step = r->resolveOnceAsync(cctx, name, opts);
  auto out = Chan<ResolveResult>::Make(1);
  cc::Spawn(NetExecutor(), ForwardRecursive(r, cctx, cancel, name, step, out, opts));
  return out;
}

std::pair<std::string, std::optional<Error>> resolve(std::shared_ptr<StepResolver> r, const Context& ctx,
                                                     const std::string& name, const ResolveOpts& opts) {
  auto [cctx, cancel] = cc::WithCancel(ctx);
  auto out = resolveAsync(std::move(r), cctx, name, opts);
  std::optional<ResolveResult> last;
  for (;;) {
    auto [v, ok] = out.Recv();
    if (!ok) break;
    bool isErr = v.Err.has_value();
    last = std::move(v);
    if (isErr) break;
  }
  cancel();
  if (!last) return {"", ErrResolveFailed()};
  return {last->Path, last->Err};
}

// ---- cache ------------------------------------------------------------------------------------

ResolveCache::ResolveCache(size_t size, std::function<Time()> now) : size_(size), now_(std::move(now)) {
  if (!now_) now_ = [] { return Time::Now(); };
}

std::optional<std::string> ResolveCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  if (!(now_() < it->second->eol)) {
    order_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second);
  return it->second->val;
}

void ResolveCache::Set(const std::string& key, const std::string& path, nanoseconds lifetime) {
  if (size_ == 0 || lifetime <= nanoseconds(0)) return;
  Time eol = now_().Add(lifetime.count());
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->val = path;
    it->second->eol = eol;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= size_) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, path, eol});
  index_[key] = order_.begin();
}

// ---- DNSLink ----------------------------------------------------------------------------------

namespace {

// The generic and sponsored top-level domains; every two-letter label counts as a country
// code. Names under bit, onion and eth are accepted as well: they are bridged to DNS.
const std::vector<std::string_view>& KnownTLDs() {
  static const auto* tlds = new std::vector<std::string_view>{
      "aero", "app", "arpa", "asia", "biz", "bit", "blog", "cat", "cloud", "club", "com", "coop",
      "design", "dev", "edu", "eth", "eu", "gov", "info", "int", "io", "jobs", "link", "live",
      "me", "mil", "mobi", "museum", "name", "net", "network", "news", "onion", "online", "org",
      "page", "post", "pro", "shop", "site", "space", "store", "tech", "tel", "top", "travel",
      "wiki", "website", "world", "xyz"};
  return *tlds;
}

bool KnownTLD(std::string label) {
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
  if (label.size() == 2 && std::isalpha(static_cast<unsigned char>(label[0])) &&
      std::isalpha(static_cast<unsigned char>(label[1]))) {
    return true;
  }
  for (auto t : KnownTLDs()) {
    if (t == label) return true;
  }
  return false;
}

bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [&](char c) { return alnum(c) || c == '-'; });
}

}  // namespace

bool IsDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (auto l : labels) {
    if (!ValidLabel(l)) return false;
  }
  return KnownTLD(std::string(labels.back()));
}

Result<std::string> ParseDNSLinkEntry(std::string_view txt) {
  if (auto c = platform::cid::Decode(txt)) return "/ipfs/" + c->String();
  auto eq = txt.find('=');
  if (eq != std::string_view::npos && txt.substr(0, eq) == "dnslink") {
    if (auto p = ParsePath(txt.substr(eq + 1))) return *p;
  }
  return platform::Err("not a valid dnslink entry");
}

LookupTXTFunc SystemLookupTXT() {
  return [](const std::string& fqdn) -> Result<std::vector<std::string>> {
    struct __res_state st {};
    if (res_ninit(&st) != 0) return platform::Err("lookup " + fqdn + ": resolver unavailable");
    std::vector<uint8_t> answer(65536);
    int n = res_nquery(&st, fqdn.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
    if (n < 0) {
      res_nclose(&st);
      return platform::Err("lookup " + fqdn + ": no such host");
    }
    res_nclose(&st);
    auto texts = multiaddr::madns::TXTAnswerTexts(
        std::span<const uint8_t>(answer.data(), std::min(static_cast<size_t>(n), answer.size())));
    if (!texts) return platform::Err("lookup " + fqdn + ": " + texts.error().Text());
    return texts;
  };
}

namespace {

struct LookupRes {
  std::string path;
  std::optional<Error> error;
};

Task<void> WorkDomain(LookupTXTFunc lookup, std::string name, Chan<LookupRes> res) {
  auto op = cc::RunBlocking([lookup, name]() -> LookupRes {
    auto txt = lookup(name);
    if (!txt) return LookupRes{"", txt.error()};
    for (const auto& t : *txt) {
      if (auto p = ParseDNSLinkEntry(t)) return LookupRes{*p, std::nullopt};
    }
    return LookupRes{"", ErrResolveFailed()};
  });
  LookupRes r = co_await std::move(op);
  res.TrySend(std::move(r));
  res.Close();
}

Task<void> MergeDomain(Context ctx, Chan<LookupRes> root, Chan<LookupRes> sub, std::string rest,
                       bool hasRest, Chan<OnceResult> out) {
  auto emitPath = [&](const std::string& p) -> OnceResult {
    if (!hasRest) return OnceResult{p, nanoseconds(0), std::nullopt};
    auto j = JoinPath(p, rest);
    if (!j) return ErrOnce(j.error());
    return OnceResult{*j, nanoseconds(0), std::nullopt};
  };
  for (;;) {
    if (!root && !sub) break;
    std::optional<LookupRes> fromRoot, fromSub;
    bool done = false;
    cc::Select sel;
    sel.Recv(root, [&](LookupRes v, bool ok) {
         if (ok) fromRoot = std::move(v);
         else root = {};
       })
        .Recv(sub, [&](LookupRes v, bool ok) {
          if (ok) fromSub = std::move(v);
          else sub = {};
        })
        .Done(ctx, [&] { done = true; });
    co_await cc::AsyncRun(sel);
    if (done) break;
    if (fromSub && !fromSub->error) {
      // The "_dnslink." record wins over the domain's own.
      auto op = Emit(ctx, out, emitPath(fromSub->path));
      co_await std::move(op);
      break;
    }
    if (fromRoot && !fromRoot->error) {
      auto op = Emit(ctx, out, emitPath(fromRoot->path));
      co_await std::move(op);
    }
  }
  out.Close();
}

}  // namespace

Chan<OnceResult> DNSResolver::resolveOnceAsync(const Context& ctx, const std::string& name,
                                               const ResolveOpts&) {
  auto slash = name.find('/');
  std::string domain = name.substr(0, slash);
  bool hasRest = slash != std::string::npos;
  std::string rest = hasRest ? name.substr(slash + 1) : std::string();
  if (!IsDomain(domain)) return Single(ErrOnce(Error("not a valid domain name")));
  Log()->Debugf("DNSResolver resolving {}", domain);
  std::string fqdn = domain;
  if (fqdn.back() != '.') fqdn += '.';
  if (fqdn.size() >= 5) {
    std::string tail = fqdn.substr(fqdn.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail == ".eth.") fqdn += std::string(kEthBridgeLabel) + ".";
  }
  auto root = Chan<LookupRes>::Make(1);
  auto sub = Chan<LookupRes>::Make(1);
  auto out = Chan<OnceResult>::Make(1);
  cc::Spawn(NetExecutor(), WorkDomain(lookupTXT_, fqdn, root));
  cc::Spawn(NetExecutor(), WorkDomain(lookupTXT_, "_dnslink." + fqdn, sub));
  cc::Spawn(NetExecutor(), MergeDomain(ctx, root, sub, rest, hasRest, out));
  return out;
}

std::pair<std::string, std::optional<Error>> DNSResolver::Resolve(const Context& ctx, std::string_view name,
                                                                  const std::vector<ResolveOpt>& opts) {
  return resolve(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
}
Chan<ResolveResult> DNSResolver::ResolveAsync(const Context& ctx, std::string_view name,
                                              const std::vector<ResolveOpt>& opts) {
  return resolveAsync(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
}

// ---- proquint ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kConsonants = "bdfghjklmnprstvz";
constexpr std::string_view kVowels = "aiou";
}  // namespace

bool IsProquint(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  for (;;) {
    if (s.size() - i < 5) return false;
    for (size_t k = 0; k < 5; ++k) {
      if (std::string_view("abdfghijklmnoprstuvz").find(s[i + k]) == std::string_view::npos) return false;
    }
    i += 5;
    if (i == s.size()) return true;
    if (s[i] != '-') return false;
    ++i;
  }
}

Result<platform::Bytes> DecodeProquint(std::string_view s) {
  if (!IsProquint(s)) return platform::Err("not a valid proquint string");
  platform::Bytes out;
  for (size_t i = 0; i < s.size(); i += 6) {
    uint32_t v = 0;
    for (size_t k = 0; k < 5; ++k) {
      char c = s[i + k];
      // Consonant positions 0, 2, 4 take 4 bits; vowel positions 1, 3 take 2. A letter in
      // the wrong position still counts by its own table, as the published decoder does.
      auto pc = kConsonants.find(c);
      if (pc != std::string_view::npos) {
        v = (v << 4) | static_cast<uint32_t>(pc);
      } else {
        v = (v << 2) | static_cast<uint32_t>(kVowels.find(c));
      }
    }
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    out.push_back(static_cast<uint8_t>(v & 0xff));
  }
  return out;
}

std::string EncodeProquint(platform::ByteView b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t v = static_cast<uint32_t>(b[i]) << 8;
    if (i + 1 < b.size()) v |= b[i + 1];
    if (!out.empty()) out += '-';
    out += kConsonants[(v >> 12) & 0xf];
    out += kVowels[(v >> 10) & 0x3];
    out += kConsonants[(v >> 6) & 0xf];
    out += kVowels[(v >> 4) & 0x3];
    out += kConsonants[v & 0xf];
  }
  return out;
}

Chan<OnceResult> ProquintResolver::resolveOnceAsync(const Context&, const std::string& name,
                                                    const ResolveOpts&) {
  auto b = DecodeProquint(name);
  if (!b) return Single(ErrOnce(b.error()));
  return Single(OnceResult{platform::ToString(*b), nanoseconds(0), std::nullopt});
}

std::pair<std::string, std::optional<Error>> ProquintResolver::Resolve(const Context& ctx, std::string_view name,
                                                                       const std::vector<ResolveOpt>& opts) {
  return resolve(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
}

// ---- IPNS -------------------------------------------------------------------------------------

IpnsResolver::IpnsResolver(std::shared_ptr<p2p::core::routing::ValueStore> routing, std::function<Time()> now)
    : routing_(std::move(routing)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Time::Now(); };
}

namespace {

// The path and lifetime a record gives, or the failure that ends the step.
Result<OnceResult> RecordResult(const std::string& name, const platform::Bytes& raw, const Time& now) {
  p2p::ipns::IpnsEntry e;
  if (auto r = e.Unmarshal(raw); !r) {
    Log()->Debugf("RoutingResolver: could not unmarshal value for name {}: {}", name, r.error().Text());
    return std::unexpected(r.error());
  }
  platform::Bytes value = e.GetValue();
  std::string path;
  if (auto mh = platform::multiformats::DecodeMultihash(value)) {
    auto c = platform::cid::Cid::NewV0(value);
    if (!c) return std::unexpected(c.error());
    Log()->Debugf("encountered CIDv0 ipns entry: {}", c->String());
    path = "/ipfs/" + c->String();
  } else {
    auto p = ParsePath(platform::ToString(value));
    if (!p) return std::unexpected(p.error());
    path = *p;
  }
  nanoseconds ttl = DefaultResolverCacheTTL;
  if (e.Ttl) ttl = nanoseconds(static_cast<int64_t>(std::min<uint64_t>(*e.Ttl, INT64_MAX)));
  if (e.GetValidityType() == p2p::ipns::ValidityType::EOL) {
    auto eol = p2p::ipns::GetEOL(e);
    if (!eol) {
      Log()->Errorf("encountered error when parsing EOL: {}", eol.error().Text());
      return std::unexpected(eol.error());
    }
    nanoseconds left(eol->Sub(now));
    if (left <= nanoseconds(0)) {
      ttl = nanoseconds(0);
    } else if (left < ttl) {
      ttl = left;
    }
  }
  return OnceResult{path, ttl, std::nullopt};
}

Task<void> IpnsStep(std::shared_ptr<p2p::core::routing::ValueStore> routing, std::function<Time()> now,
                    Context ctx, cc::CancelFunc cancel, std::string name, ResolveOpts opts,
                    Chan<OnceResult> out) {
  auto endStep = [&] {
    out.Close();
    cancel();
  };
  auto fail = [&](Error e) -> Task<void> {
    auto op = Emit(ctx, out, ErrOnce(std::move(e)));
    co_await std::move(op);
  };
  std::string key = StartsWith(name, "/ipns/") ? name.substr(6) : name;
  auto id = p2p::core::peer::Decode(key);
  if (!id) {
    Log()->Debugf("RoutingResolver: could not convert public key hash {} to peer ID: {}\n", key, id.error().Text());
    auto op = fail(id.error());
    co_await std::move(op);
    endStep();
    co_return;
  }
  auto pkOp = cc::RunBlocking([routing, ctx, id = *id] {
    return p2p::core::routing::GetPublicKey(*routing, ctx, id);
  });
  auto pk = co_await std::move(pkOp);
  if (!pk) {
    Log()->Debugf("RoutingResolver: could not retrieve public key {}: {}\n", key, pk.error().Text());
    auto op = fail(pk.error());
    co_await std::move(op);
    endStep();
    co_return;
  }
  std::string rkey = p2p::ipns::RecordKey(*id);
  auto searchOp = cc::RunBlocking([routing, ctx, rkey, count = opts.DhtRecordCount] {
    std::vector<p2p::core::routing::Option> ropts;
    ropts.push_back([count](p2p::core::routing::Options& o) -> Result<void> {
      if (!o.Other) o.Other.emplace();
      (*o.Other)["quorum"] = static_cast<int>(count);
      return {};
    });
    return routing->SearchValue(ctx, rkey, ropts);
  });
  auto vals = co_await std::move(searchOp);
  if (!vals) {
    Log()->Debugf("RoutingResolver: dht get for name {} failed: {}", name, vals.error().Text());
    auto op = fail(vals.error());
    co_await std::move(op);
    endStep();
    co_return;
  }
  Chan<platform::Bytes> ch = *vals;
  for (;;) {
    std::optional<platform::Bytes> v;
    bool closed = false, done = false;
    cc::Select sel;
    sel.Recv(ch, [&](platform::Bytes b, bool ok) {
         if (ok) v = std::move(b);
         else closed = true;
       })
        .Done(ctx, [&] { done = true; });
    co_await cc::AsyncRun(sel);
    if (closed || done) break;
    auto r = RecordResult(name, *v, now());
    if (!r) {
      auto op = fail(r.error());
      co_await std::move(op);
      break;
    }
    auto op = Emit(ctx, out, std::move(*r));
    co_await std::move(op);
  }
  endStep();
}

}  // namespace

Chan<OnceResult> IpnsResolver::resolveOnceAsync(const Context& ctx, const std::string& name,
                                                const ResolveOpts& opts) {
  Log()->Debugf("RoutingResolver resolving {}", name);
  auto out = Chan<OnceResult>::Make(1);
  Context sctx = ctx;
  cc::CancelFunc cancel = [] {};
  if (opts.DhtTimeout != nanoseconds(0)) {
    auto [t, c] = cc::WithTimeout(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.DhtTimeout));
    sctx = t;
    cancel = c;
  }
  cc::Spawn(NetExecutor(), IpnsStep(routing_, now_, sctx, cancel, name, opts, out));
  return out;
}

std::pair<std::string, std::optional<Error>> IpnsResolver::Resolve(const Context& ctx, std::string_view name,
                                                                   const std::vector<ResolveOpt>& opts) {
  return resolve(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
}
Chan<ResolveResult> IpnsResolver::ResolveAsync(const Context& ctx, std::string_view name,
                                               const std::vector<ResolveOpt>& opts) {
  return resolveAsync(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
}

// ---- the name system --------------------------------------------------------------------------

namespace {

// True for the text of a base58 multihash (the form of IPNS names).
bool IsB58Multihash(std::string_view s) {
  auto b = platform::encoding::Base58Decode(s);
  if (!b || b->empty()) return false;
  return platform::multiformats::DecodeMultihash(*b).has_value();
}

class Mpns final : public NameSystem, public StepResolver, public std::enable_shared_from_this<Mpns> {
 public:
  Mpns(std::shared_ptr<p2p::core::routing::ValueStore> routing, std::shared_ptr<platform::datastore::Datastore> ds,
       int cacheSize, NameSystemOptions o)
      : now_(o.Now ? o.Now : [] { return Time::Now(); }) {
    dns_ = std::make_shared<DNSResolver>(o.LookupTXT ? o.LookupTXT : SystemLookupTXT());
    proquint_ = std::make_shared<ProquintResolver>();
    ipns_ = std::make_shared<IpnsResolver>(routing, now_);
    publisher_ = std::make_shared<IpnsPublisher>(routing, std::move(ds), now_);
    if (cacheSize > 0) cache_.emplace(static_cast<size_t>(cacheSize), now_);
  }

  std::pair<std::string, std::optional<Error>> Resolve(const Context& ctx, std::string_view name,
                                                       const std::vector<ResolveOpt>& opts) override {
    if (auto direct = Direct(name)) {
      if (!*direct) return {"", direct->error()};
      return {**direct, std::nullopt};
    }
    return resolve(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
  }

  Chan<ResolveResult> ResolveAsync(const Context& ctx, std::string_view name,
                                   const std::vector<ResolveOpt>& opts) override {
    if (auto direct = Direct(name)) {
      if (!*direct) return Single(ResolveResult{"", direct->error()});
      return Single(ResolveResult{**direct, std::nullopt});
    }
    return resolveAsync(shared_from_this(), ctx, std::string(name), ProcessOpts(opts));
  }

  Result<void> Publish(const Context& ctx, const p2p::core::crypto::PrivKey& sk, std::string_view path) override {
    return PublishWithEOL(ctx, sk, path, now_().Add(std::chrono::nanoseconds(DefaultRecordEOL).count()));
  }

  Result<void> PublishWithEOL(const Context& ctx, const p2p::core::crypto::PrivKey& sk, std::string_view path,
                              const Time& eol) override {
    auto id = p2p::core::peer::IDFromPrivateKey(sk);
    if (!id) return std::unexpected(id.error());
    if (auto r = publisher_->PublishWithEOL(ctx, sk, path, eol); !r) return r;
    nanoseconds ttl = DefaultResolverCacheTTL;
    if (auto t = checkCtxTTL(ctx)) ttl = *t;
    nanoseconds left(eol.Sub(now_()));
    if (left < ttl) ttl = left;
    if (cache_) cache_->Set(id->String(), std::string(path), ttl);
    return {};
  }

  Chan<OnceResult> resolveOnceAsync(const Context& ctx, const std::string& nameIn,
                                    const ResolveOpts& opts) override {
    std::string name = StartsWith(nameIn, "/ipns/") ? nameIn : "/ipns/" + nameIn;
    // "", "ipns", key, remainder
    std::string_view rest = std::string_view(name).substr(6);
    auto slash = rest.find('/');
    std::string key(rest.substr(0, slash));
    bool hasRest = slash != std::string_view::npos;
    std::string remainder = hasRest ? std::string(rest.substr(slash + 1)) : std::string();

    if (cache_) {
      if (auto hit = cache_->Get(key)) {
        if (!hasRest) return Single(OnceResult{*hit, nanoseconds(0), std::nullopt});
        auto j = JoinPath(*hit, remainder);
        if (!j) return Single(ErrOnce(j.error()));
        return Single(OnceResult{*j, nanoseconds(0), std::nullopt});
      }
    }
    std::shared_ptr<StepResolver> r;
    if (IsB58Multihash(key)) {
      r = ipns_;
    } else if (IsDomain(key)) {
      r = dns_;
    } else {
      r = proquint_;
    }
    auto step = r->resolveOnceAsync(ctx, key, opts);
    auto out = Chan<OnceResult>::Make(1);
    cc::Spawn(NetExecutor(), Forward(shared_from_this(), ctx, step, out, key, remainder, hasRest));
    return out;
  }

 private:
  // Names that need no look-up: "/ipfs/..." and bare CIDs. Empty for everything else.
  static std::optional<Result<std::string>> Direct(std::string_view name) {
    if (StartsWith(name, "/ipfs/")) return ParsePath(name);
    if (StartsWith(name, "/")) return std::nullopt;
    return ParsePath("/ipfs/" + std::string(name));
  }

  static Task<void> Forward(std::shared_ptr<Mpns> self, Context ctx, Chan<OnceResult> step,
                            Chan<OnceResult> out, std::string key, std::string remainder, bool hasRest) {
    std::optional<OnceResult> best;
    bool ended = false;
    for (;;) {
      std::optional<OnceResult> got;
      bool closed = false, done = false;
      cc::Select sel;
      sel.Recv(step, [&](OnceResult v, bool ok) {
           if (ok) got = std::move(v);
           else closed = true;
         })
          .Done(ctx, [&] { done = true; });
      co_await cc::AsyncRun(sel);
      if (done) {
        ended = true;
        break;
      }
      if (closed) break;
      if (!got->err) best = *got;
      OnceResult emit = std::move(*got);
      if (!emit.err && hasRest) {
        auto j = JoinPath(emit.value, remainder);
        if (!j) {
          emit = ErrOnce(j.error());
        } else {
          emit.value = *j;
        }
      }
      auto op = Emit(ctx, out, std::move(emit));
      co_await std::move(op);
    }
    if (!ended && best && self->cache_) self->cache_->Set(key, best->value, best->ttl);
    out.Close();
  }

  std::function<Time()> now_;
  std::shared_ptr<DNSResolver> dns_;
  std::shared_ptr<ProquintResolver> proquint_;
  std::shared_ptr<IpnsResolver> ipns_;
  std::shared_ptr<IpnsPublisher> publisher_;
  std::optional<ResolveCache> cache_;
};

}  // namespace

std::shared_ptr<NameSystem> NewNameSystem(std::shared_ptr<p2p::core::routing::ValueStore> routing,
                                          std::shared_ptr<platform::datastore::Datastore> ds, int cacheSize,
                                          NameSystemOptions opts) {
  if (!routing) throw platform::Panic("attempt to create resolver with nil routing system");
  if (!ds) throw platform::Panic("nil datastore");
  return std::make_shared<Mpns>(std::move(routing), std::move(ds), cacheSize, std::move(opts));
}

}  // namespace ipfs::namesys
