// The pin view and the DAG view's pinning adder.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ipfs/core/coreapi/coreapi.h"
#include "platform/concurrency/select.h"

namespace ipfs::core::coreapi {

// ---- the DAG view's pinning adder ----

Result<void> DagAPI::PinningAdder::Add(const Context& ctx, const ipld::Node& n) const {
  auto lock = api_.gcLocker->PinLock();
  if (auto r = api_.dag->Add(ctx, n); !r) return r;
  api_.pinning->PinWithMode(n.Cid(), pinner::Mode::Recursive);
  return api_.pinning->Flush(ctx);
}

Result<void> DagAPI::PinningAdder::AddMany(
    const Context& ctx, const std::vector<std::shared_ptr<ipld::Node>>& ns) const {
  auto lock = api_.gcLocker->PinLock();
  if (auto r = api_.dag->AddMany(ctx, ns); !r) return r;
  std::unordered_set<Cid> seen;
  for (const auto& n : ns) {
    if (seen.insert(n->Cid()).second) api_.pinning->PinWithMode(n->Cid(), pinner::Mode::Recursive);
  }
  return api_.pinning->Flush(ctx);
}

// ---- pins ----

Result<void> PinAPI::Add(const Context& ctx, const Path& p, bool recursive) const {
  auto nd = api_.ResolveNode(ctx, p);
  if (!nd) return platform::Err(Error::Wrap(nd.error(), "pin"));
  auto lock = api_.gcLocker->PinLock();
  const Cid c = (*nd)->Cid();
  // What the pinner held before, so a failed announcement can put it back.
  auto wasRecursive = api_.pinning->IsPinnedWithType(ctx, c, pinner::Mode::Recursive);
  auto wasDirect = api_.pinning->IsPinnedWithType(ctx, c, pinner::Mode::Direct);
  if (auto r = api_.pinning->Pin(ctx, **nd, recursive); !r) {
    return platform::Err(Error::Wrap(r.error(), "pin"));
  }
  if (auto r = api_.provider ? api_.provider->Provide(c) : Result<void>(); !r) {
    // The reply says the pin failed, so the pin state must not keep it either.
    const bool hadRecursive = wasRecursive && wasRecursive->second;
    const bool hadDirect = wasDirect && wasDirect->second;
    if (recursive && !hadRecursive) {
      api_.pinning->RemovePinWithMode(c, pinner::Mode::Recursive);
      if (hadDirect) api_.pinning->PinWithMode(c, pinner::Mode::Direct);
    } else if (!recursive && !hadDirect && !hadRecursive) {
      api_.pinning->RemovePinWithMode(c, pinner::Mode::Direct);
    }
    return r;
  }
  return api_.pinning->Flush(ctx);
}

namespace {

PinInfo MakeInfo(const Cid& c, std::string typ) {
  return PinInfo{std::move(typ), httpapi::IpldPath(c)};
}

}  // namespace

std::unique_ptr<PinLsStream> PinLsAll(const Context& ctx, const std::string& typ,
                                      std::shared_ptr<pinner::Pinner> pins,
                                      std::shared_ptr<bs::DAGService> dag) {
  auto [c, cancel] = cc::WithCancel(ctx);
  auto out = cc::Chan<PinInfo>::Make(32);
  auto errs = cc::Chan<std::optional<Error>>::Make(1);
  cc::Thread t("coreapi-pinls", [c = c, typ, pins, dag, out, errs] {
    std::unordered_set<Cid> keys;
    auto addToResult = [&](const std::vector<Cid>& cids, const std::string& t) -> Result<void> {
      for (const Cid& k : cids) {
        if (keys.count(k)) continue;
        keys.insert(k);
        bool sent = false;
        cc::Select().Send(out, MakeInfo(k, t), [&] { sent = true; }).Done(c).Run();
        if (!sent) return platform::Err(*c.Err());
      }
      return {};
    };
    auto run = [&]() -> Result<void> {
      if (typ == "direct" || typ == "all") {
        if (auto r = addToResult(pins->DirectKeys(c), "direct"); !r) return r;
      }
      if (typ == "recursive" || typ == "all") {
        if (auto r = addToResult(pins->RecursiveKeys(c), "recursive"); !r) return r;
      }
      if (typ == "indirect" || typ == "all") {
        auto roots = pins->RecursiveKeys(c);
        if (typ == "indirect") {
          for (const Cid& k : pins->DirectKeys(c)) keys.insert(k);
          for (const Cid& k : roots) keys.insert(k);
        }
        // One visited set for every root, so a block below several roots is walked once.
        std::unordered_set<Cid> indirectKeys;
        for (const Cid& root : roots) {
          auto nd = dag->Get(c, root);
          if (!nd) return std::unexpected(nd.error());
          // Breadth by batches of up to 32 nodes fetched at once; visiting is one at a time.
          std::vector<Cid> frontier;
          for (const auto& l : (*nd)->Links()) frontier.push_back(l.Cid);
          while (!frontier.empty()) {
            std::vector<Cid> descend;
            for (const Cid& k : frontier) {
              if (!indirectKeys.insert(k).second) continue;
              if (!addToResult({k}, "indirect")) continue;
              descend.push_back(k);
            }
            if (c.Err()) return platform::Err(*c.Err());
            std::vector<Cid> next;
            for (size_t i = 0; i < descend.size(); i += 32) {
              std::vector<Cid> batch(descend.begin() + static_cast<ptrdiff_t>(i),
                                     descend.begin() + static_cast<ptrdiff_t>(
                                                           std::min(descend.size(), i + 32)));
              auto got = dag->GetMany(c, batch);
              for (auto& g : got) {
                if (!g) return std::unexpected(g.error());
                for (const auto& l : (*g)->Links()) next.push_back(l.Cid);
              }
            }
            frontier = std::move(next);
          }
        }
      }
      return {};
    };
    if (auto r = run(); !r) errs.Send(std::optional<Error>(r.error()));
    errs.Close();
    out.Close();
  });
  return std::make_unique<PinLsStream>(out, errs, cancel, std::move(t));
}

Result<std::vector<PinInfo>> PinAPI::Ls(const Context& ctx, const std::string& type) const {
  if (type != "all" && type != "direct" && type != "indirect" && type != "recursive") {
    return platform::Err("invalid type '" + type +
                         "', must be one of {direct, indirect, recursive, all}");
  }
  auto stream = PinLsAll(ctx, type, api_.pinning, api_.dag);
  std::vector<PinInfo> out;
  while (true) {
    std::optional<cc::RecvResult<PinInfo>> got;
    bool ended = false;
    cc::Select()
        .Recv(stream->Pins(),
              [&](PinInfo p, bool ok) { got = cc::RecvResult<PinInfo>{std::move(p), ok}; })
        .Done(ctx, [&] { ended = true; })
        .Run();
    if (ended) return platform::Err(*ctx.Err());
    if (!got->ok) break;
    out.push_back(std::move(got->value));
  }
  auto e = stream->Errors().Recv();
  if (e.ok && e.value) return platform::Err(*e.value);
  return out;
}

Result<void> PinAPI::Rm(const Context& ctx, const Path& p, bool recursive) const {
  auto rp = api_.ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto lock = api_.gcLocker->PinLock();
  if (auto r = api_.pinning->Unpin(ctx, rp->cid, recursive); !r) return r;
  return api_.pinning->Flush(ctx);
}

Result<void> PinAPI::Update(const Context& ctx, const Path& from, const Path& to,
                            bool unpin) const {
  auto fp = api_.ResolvePath(ctx, from);
  if (!fp) return std::unexpected(fp.error());
  auto tp = api_.ResolvePath(ctx, to);
  if (!tp) return std::unexpected(tp.error());
  auto lock = api_.gcLocker->PinLock();
  if (auto r = api_.pinning->Update(ctx, fp->cid, tp->cid, unpin); !r) return r;
  return api_.pinning->Flush(ctx);
}

Result<std::unique_ptr<PinVerifyStream>> PinAPI::Verify(const Context& ctx) const {
  // Only what is stored here counts: nothing is fetched.
  auto local = std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(
      api_.blockstore, std::make_shared<OfflineExchange>(api_.blockstore)));
  auto roots = api_.pinning->RecursiveKeys(ctx);
  auto [c, cancel] = cc::WithCancel(ctx);
  auto out = cc::Chan<PinStatus>::Make(0);
  cc::Thread t("coreapi-pinverify", [c = c, local, roots, out] {
    std::unordered_map<Cid, PinStatus> visited;
    std::function<PinStatus(const Cid&)> checkPin = [&](const Cid& k) -> PinStatus {
      if (auto it = visited.find(k); it != visited.end()) return it->second;
      PinStatus st;
      st.cid = k;
      auto nd = local->Get(c, k);
      if (!nd) {
        st.ok = false;
        st.badNodes.push_back(BadNode{httpapi::IpldPath(k), nd.error()});
      } else {
        for (const auto& l : (*nd)->Links()) {
          PinStatus child = checkPin(l.Cid);
          if (!child.ok) {
            st.ok = false;
            st.badNodes.insert(st.badNodes.end(), child.badNodes.begin(), child.badNodes.end());
          }
        }
      }
      visited.emplace(k, st);
      return st;
    };
    for (const Cid& r : roots) {
      PinStatus st = checkPin(r);
      bool sent = false;
      cc::Select().Send(out, std::move(st), [&] { sent = true; }).Done(c).Run();
      if (!sent) break;
    }
    out.Close();
  });
  return std::make_unique<PinVerifyStream>(out, cancel, std::move(t));
}

}  // namespace ipfs::core::coreapi
