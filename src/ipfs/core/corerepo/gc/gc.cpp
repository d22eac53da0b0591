#include "ipfs/core/corerepo/gc/gc.h"

#include <atomic>

#include "ipfs/log/eventlog.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/ipld/node.h"
#include "platform/multiformats/multicodec.h"

namespace ipfs::core::corerepo::gc {

namespace cc = platform::concurrency;
namespace bs = platform::blockstore;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("gc"));
  return *log;
}


constexpr uint64_t kRawCodec = 0x55;

// Waits until `out` takes `r` or `ctx` ends; false when the context ended first.
bool Send(const Context& ctx, const Chan<GCResult>& out, GCResult r) {
  bool sent = false;
  cc::Select sel;
  sel.Send(out, std::move(r), [&] { sent = true; }).Done(ctx);
  sel.Run();
  return sent;
}

GCResult Failure(Error e, FailureKind kind = FailureKind::Other, Cid key = {}) {
  GCResult r;
  r.Error = std::move(e);
  r.Kind = kind;
  r.Key = std::move(key);
  return r;
}

Error Verbose(const Error& e) {
  std::string text = e.Text();
  if (text.find("potentially insecure hash functions not allowed") == std::string::npos &&
      text.find("least bytes") == std::string::npos) {
    return e;
  }
  Error v("\"" + text + "\"\nPlease run 'ipfs pin verify' to list insecure hashes. If you want to read them, "
          "please downgrade your " + std::string(repo::fsrepo::kAgentName) + " to 0.4.13\n");
  Log()->Error(v.Text());
  return v;
}

struct Mark {
  Context ctx;
  Chan<GCResult> out;
  std::shared_ptr<bs::DAGService> getter;
  std::atomic<bool> errors{false};

  // The strict getter reports a missing node and walks on; the lenient one (best-effort roots)
  // takes a node that is not there as a leaf.
  Result<std::vector<Cid>> Links(const Context& c, const Cid& cid, bool lenient) {
    if (cid.Codec() == kRawCodec) return std::vector<Cid>{};
    auto n = getter->Get(c, cid);
    if (!n) {
      if (lenient && n.error().Is(platform::ipld::ErrNotFound())) return std::vector<Cid>{};
      errors = true;
      if (!Send(ctx, out, Failure(CannotFetchLinksError(cid, n.error()), FailureKind::CannotFetchLinks, cid))) {
        return std::unexpected(ctx.Err().value_or(Error("context canceled")));
      }
      return std::vector<Cid>{};
    }
    std::vector<Cid> links;
    for (const auto& l : (*n)->Links()) links.push_back(l.Cid);
    return links;
  }
};

// ColoredSet: the marked set, or the failure that stops the run.
Result<CidSet> ColoredSet(Mark& m, pinner::Pinner& pn, const std::vector<Cid>& bestEffort) {
  CidSet set;
  auto strict = [&m](const Context& c, const Cid& cid) { return m.Links(c, cid, false); };
  auto lenient = [&m](const Context& c, const Cid& cid) { return m.Links(c, cid, true); };
  auto walked = [&](Result<void> r) -> Result<void> {
    if (r) return {};
    m.errors = true;
    if (!Send(m.ctx, m.out, Failure(r.error()))) return std::unexpected(m.ctx.Err().value_or(r.error()));
    return {};
  };
  if (auto r = walked(Descendants(m.ctx, strict, set, pn.RecursiveKeys(m.ctx))); !r) return std::unexpected(r.error());
  if (auto r = walked(Descendants(m.ctx, lenient, set, bestEffort)); !r) return std::unexpected(r.error());
  for (const auto& c : pn.DirectKeys(m.ctx)) set.insert(c);
  if (auto r = walked(Descendants(m.ctx, strict, set, pn.InternalPins(m.ctx))); !r) return std::unexpected(r.error());
  if (m.errors) return std::unexpected(ErrCannotFetchAllLinks());
  return set;
}

}  // namespace

Error CannotFetchLinksError(const Cid& key, const Error& err) {
  return Error("could not retrieve links for " + key.String() + ": " + err.Text());
}
Error CannotDeleteBlockError(const Cid& key, const Error& err) {
  return Error("could not remove " + key.String() + ": " + err.Text());
}
const Error& ErrCannotFetchAllLinks() {
  static const auto* e = new Error("garbage collection aborted: could not retrieve some links");
  return *e;
}
const Error& ErrCannotDeleteSomeBlocks() {
  static const auto* e = new Error("garbage collection incomplete: could not delete some blocks");
  return *e;
}

Result<void> Descendants(const Context& ctx, const LinkGetter& getLinks, CidSet& set, const std::vector<Cid>& roots) {
  for (const auto& root : roots) {
    if (auto v = platform::cid::ValidateCid(root); !v) return std::unexpected(Verbose(v.error()));
    if (!set.insert(root).second) continue;
    std::vector<Cid> frontier{root};
    while (!frontier.empty()) {
      // Up to 32 fetches at once on the blocking pool; their links become the next frontier.
      std::vector<Cid> next;
      for (size_t start = 0; start < frontier.size(); start += kFetchWorkers) {
        size_t end = std::min(frontier.size(), start + kFetchWorkers);
        auto results = Chan<std::pair<size_t, Result<std::vector<Cid>>>>::Make(end - start);
        for (size_t i = start; i < end; ++i) {
          cc::PostBlocking([&getLinks, ctx, c = frontier[i], i, results] {
            results.Send({i, getLinks(ctx, c)});
          });
        }
        std::optional<Error> failed;
        for (size_t i = start; i < end; ++i) {
          auto [got, ok] = results.Recv();
          if (!got.second) {
            if (!failed) failed = got.second.error();
            continue;
          }
          for (auto& l : *got.second) {
            if (failed) break;
            if (auto v = platform::cid::ValidateCid(l); !v) {
              failed = v.error();
              break;
            }
            if (set.insert(l).second) next.push_back(std::move(l));
          }
        }
        if (failed) return std::unexpected(Verbose(*failed));
      }
      frontier = std::move(next);
    }
  }
  return {};
}

Chan<GCResult> GC(const Context& callerCtx, std::shared_ptr<bs::Blockstore> store, std::shared_ptr<bs::GCLocker> locker,
                  std::shared_ptr<platform::datastore::Datastore> dstore, std::shared_ptr<pinner::Pinner> pn,
                  std::vector<Cid> bestEffortRoots) {
  auto [ctx, cancel] = cc::WithCancel(callerCtx);
  auto unlocker = std::make_shared<bs::GCLocker::Unlocker>(locker->GCLock());
  auto out = Chan<GCResult>::Make(kResultBuffer);
  auto getter = std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(store, nullptr));
  // The run is blocking work (reads and deletes) and goes to the blocking pool; its fetches
  // wait there for free places, so it never waits on a job queued behind itself.
  cc::PostBlocking([ctx, cancel, unlocker, out, getter, store, dstore, pn, roots = std::move(bestEffortRoots)] {
    auto finish = [&] {
      unlocker->Unlock();
      out.Close();
      cancel();
    };
    Mark m{ctx, out, getter};
    auto set = ColoredSet(m, *pn, roots);
    if (!set) {
      Send(ctx, out, Failure(set.error()));
      finish();
      return;
    }
    std::vector<Cid> keys;
    auto listed = store->AllKeys([&](const Cid& c) {
      if (ctx.Err()) return false;
      keys.push_back(c);
      return true;
    });
    if (!listed) {
      Send(ctx, out, Failure(listed.error()));
      finish();
      return;
    }
    bool removeFailed = false;
    for (const auto& k : keys) {
      if (ctx.Err()) break;
      if (set->count(k)) continue;
      if (auto r = store->DeleteBlock(k); !r) {
        removeFailed = true;
        if (!Send(ctx, out, Failure(CannotDeleteBlockError(k, r.error()), FailureKind::CannotDeleteBlock, k))) break;
        continue;
      }
      GCResult removed;
      removed.KeyRemoved = k;
      if (!Send(ctx, out, std::move(removed))) break;
    }
    if (removeFailed && !Send(ctx, out, Failure(ErrCannotDeleteSomeBlocks()))) {
      finish();
      return;
    }
    if (!ctx.Err() && dstore) {
      if (auto r = dstore->CollectGarbage(); !r) Send(ctx, out, Failure(r.error()));
    }
    finish();
  });
  return out;
}

}  // namespace ipfs::core::corerepo::gc
