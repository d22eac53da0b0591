// The name system: turns IPNS names (peer IDs whose records live in the routing value store),
// DNSLink domains (DNS TXT records) and proquint strings into content paths, and publishes the
// node's own IPNS records.
//
// A resolved value may itself be an "/ipns/" path, so resolution recurses up to a depth (32 by
// default; 0 means no limit). Every resolution step runs as tasks on the runtime's network pool;
// blocking work (routing searches, DNS look-ups) runs on its blocking pool. Streams hold one
// result and a producer waits until its reader takes it or the resolution's context ends, so
// ending that context frees every task of the resolution.
//
// IPNS results and published values are cached for their lifetime (the record's TTL, else 60 s,
// never past the record's end of life) in a least-recently-used map shared by all resolutions;
// a name system built with cache size 0 keeps none. Every operation may be called from any
// thread; Resolve blocks its caller and must not be called from the network pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/routing/routing.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/datastore/datastore.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace ipfs::namesys {

using platform::Result;
using platform::concurrency::Chan;
using platform::concurrency::Context;
using Time = platform::gotext::Time;

// "could not resolve name"
const platform::Error& ErrResolveFailed();
// "could not resolve name (recursion limit exceeded)"; comes with the path reached.
const platform::Error& ErrResolveRecursion();

inline constexpr uint64_t DefaultDepthLimit = 32;
inline constexpr uint64_t UnlimitedDepth = 0;

struct ResolveOpts {
  uint64_t Depth = DefaultDepthLimit;  // 0: no limit; 1: a single step
  uint64_t DhtRecordCount = 16;
  std::chrono::nanoseconds DhtTimeout = std::chrono::seconds(60);  // 0: none
};
using ResolveOpt = std::function<void(ResolveOpts&)>;
ResolveOpt Depth(uint64_t depth);
ResolveOpt DhtRecordCount(uint64_t count);
ResolveOpt DhtTimeout(std::chrono::nanoseconds timeout);
ResolveOpts ProcessOpts(const std::vector<ResolveOpt>& opts);

// One result of ResolveAsync: a path, or an error (ErrResolveRecursion comes with a path).
struct ResolveResult {
  std::string Path;
  std::optional<platform::Error> Err;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The path of `name`: a path and no error, a path with ErrResolveRecursion, or an error.
  virtual std::pair<std::string, std::optional<platform::Error>> Resolve(
      const Context& ctx, std::string_view name, const std::vector<ResolveOpt>& opts = {}) = 0;
  // Results as they come; the stream (room for one) is closed when resolution ends. The caller
  // ends it early by ending `ctx`.
  virtual Chan<ResolveResult> ResolveAsync(const Context& ctx, std::string_view name,
                                           const std::vector<ResolveOpt>& opts = {}) = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes `path` under the key's name, valid for 24 hours.
  virtual Result<void> Publish(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                               std::string_view path) = 0;
  virtual Result<void> PublishWithEOL(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                                      std::string_view path, const Time& eol) = 0;
};

class NameSystem : public Resolver, public Publisher {};

// One step of resolution, as the resolvers below implement it.
struct OnceResult {
  std::string value;
  std::chrono::nanoseconds ttl{0};
  std::optional<platform::Error> err;
};
class StepResolver {
 public:
  virtual ~StepResolver() = default;
  virtual Chan<OnceResult> resolveOnceAsync(const Context& ctx, const std::string& name,
                                            const ResolveOpts& opts) = 0;
};

// Recursive resolution over `r`, as every resolver's Resolve and ResolveAsync do it.
Chan<ResolveResult> resolveAsync(std::shared_ptr<StepResolver> r, const Context& ctx,
                                 const std::string& name, const ResolveOpts& opts);
std::pair<std::string, std::optional<platform::Error>> resolve(std::shared_ptr<StepResolver> r,
                                                               const Context& ctx,
                                                               const std::string& name,
                                                               const ResolveOpts& opts);

// The TXT strings of a domain (a fully qualified name ending in "."). May block.
using LookupTXTFunc = std::function<Result<std::vector<std::string>>(const std::string& fqdn)>;
// The operating system's resolver.
LookupTXTFunc SystemLookupTXT();

// The label below which names of the top-level domain eth are looked up in DNS.
inline constexpr std::string_view kEthBridgeLabel = "eth.link";

// True for a domain name the DNS resolver will look up (labels of letters, digits and inner
// hyphens, 1 to 63 characters, at least two labels, a known top-level domain, one trailing "."
// allowed).
bool IsDomain(std::string_view name);

class DNSResolver final : public StepResolver, public Resolver,
                          public std::enable_shared_from_this<DNSResolver> {
 public:
  explicit DNSResolver(LookupTXTFunc lookup) : lookupTXT_(std::move(lookup)) {}
  Chan<OnceResult> resolveOnceAsync(const Context& ctx, const std::string& name,
                                    const ResolveOpts& opts) override;
  std::pair<std::string, std::optional<platform::Error>> Resolve(
      const Context& ctx, std::string_view name, const std::vector<ResolveOpt>& opts = {}) override;
  Chan<ResolveResult> ResolveAsync(const Context& ctx, std::string_view name,
                                   const std::vector<ResolveOpt>& opts = {}) override;

 private:
  LookupTXTFunc lookupTXT_;
};

// The path of a DNSLink TXT string: a bare CID, or "dnslink=<path>"; "not a valid dnslink entry".
Result<std::string> ParseDNSLinkEntry(std::string_view txt);

class ProquintResolver final : public StepResolver,
                               public std::enable_shared_from_this<ProquintResolver> {
 public:
  Chan<OnceResult> resolveOnceAsync(const Context& ctx, const std::string& name,
                                    const ResolveOpts& opts) override;
  std::pair<std::string, std::optional<platform::Error>> Resolve(
      const Context& ctx, std::string_view name, const std::vector<ResolveOpt>& opts = {});
};

// True when `s` is five-letter proquint groups joined by "-".
bool IsProquint(std::string_view s);
// The bytes a proquint string encodes (two per group); "not a valid proquint string".
Result<platform::Bytes> DecodeProquint(std::string_view s);
std::string EncodeProquint(platform::ByteView b);

class IpnsResolver final : public StepResolver, public Resolver,
                           public std::enable_shared_from_this<IpnsResolver> {
 public:
  explicit IpnsResolver(std::shared_ptr<p2p::core::routing::ValueStore> routing,
                        std::function<Time()> now = nullptr);
  Chan<OnceResult> resolveOnceAsync(const Context& ctx, const std::string& name,
                                    const ResolveOpts& opts) override;
  std::pair<std::string, std::optional<platform::Error>> Resolve(
      const Context& ctx, std::string_view name, const std::vector<ResolveOpt>& opts = {}) override;
  Chan<ResolveResult> ResolveAsync(const Context& ctx, std::string_view name,
                                   const std::vector<ResolveOpt>& opts = {}) override;

 private:
  std::shared_ptr<p2p::core::routing::ValueStore> routing_;
  std::function<Time()> now_;
};

// The resolution cache: key text to path with an end of life, least recently used out first.
class ResolveCache {
 public:
  ResolveCache(size_t size, std::function<Time()> now);
  std::optional<std::string> Get(const std::string& key);
  // Nothing is stored for a lifetime that is not positive.
  void Set(const std::string& key, const std::string& path, std::chrono::nanoseconds lifetime);

 private:
  struct Entry {
    std::string key;
    std::string val;
    Time eol;
  };
  size_t size_;
  std::function<Time()> now_;
  std::mutex mu_;
  std::list<Entry> order_;  // most recent first; guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
};

class IpnsPublisher;

// What the name system is built from besides the routing and the datastore.
struct NameSystemOptions {
  // The DNS TXT look-up; the operating system's when empty.
  LookupTXTFunc LookupTXT;
  // The wall clock for cache lifetimes and record ends of life; Time::Now when empty.
  std::function<Time()> Now;
};

// The name system over `routing` and `ds` with a cache of `cacheSize` entries (none when 0).
// An absent routing or datastore is a programming error raised as "attempt to create resolver
// with nil routing system" and "nil datastore".
std::shared_ptr<NameSystem> NewNameSystem(std::shared_ptr<p2p::core::routing::ValueStore> routing,
                                          std::shared_ptr<platform::datastore::Datastore> ds,
                                          int cacheSize, NameSystemOptions opts = {});

// Appends `rest` to `path` ("<path without trailing slashes>/<rest>") and checks the result.
Result<std::string> JoinPath(std::string_view path, std::string_view rest);

// Checks a content path: "/ipfs/<cid>[/...]", "/ipld/<cid>[/...]" or "/ipns/<name>[/...]"; a
// text that is one CID becomes "/ipfs/" and its text form, one that begins with a CID "/ipfs/"
// and the whole text. Otherwise "invalid path %q: %s", the detail being "empty", "path does not
// begin with '/'", "not enough path components", "invalid CID: %s", "unknown namespace %q" or
// the CID parser's error for a text that does not begin with "/".
Result<std::string> ParsePath(std::string_view text);

}  // namespace ipfs::namesys
