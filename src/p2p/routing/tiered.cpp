#include "p2p/routing/tiered.h"

#include <algorithm>
#include <set>

#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"

namespace p2p::routing {

namespace cc = platform::concurrency;
namespace rt = core::routing;
using core::peer::AddrInfo;
using platform::Bytes;
using platform::Result;

namespace {

bool passesOn(const platform::Error& e) { return e.Is(rt::ErrNotFound()) || e.Is(rt::ErrNotSupported()); }

// Asks the tiers in order; `ask` answers or fails for one router.
template <class T, class F>
Result<T> firstAnswer(const Context& ctx, const std::vector<Router>& routers, F ask) {
  std::vector<platform::Error> errs;
  for (const auto& r : routers) {
    Result<T> v = ask(*r.Routing);
    if (v) return v;
    if (passesOn(v.error())) continue;
    if (auto e = ctx.Err()) return std::unexpected(*e);
    errs.push_back(v.error());
  }
  if (errs.empty()) return std::unexpected(rt::ErrNotFound());
  return std::unexpected(MultiError(errs));
}

// Gives to every router; one success is enough.
template <class F>
Result<void> toAll(const std::vector<Router>& routers, F give) {
  if (routers.empty()) return std::unexpected(rt::ErrNotSupported());
  std::vector<platform::Error> errs;
  bool taken = false;
  for (const auto& r : routers) {
    Result<void> v = give(*r.Routing);
    if (v) {
      taken = true;
    } else if (!v.error().Is(rt::ErrNotSupported())) {
      errs.push_back(v.error());
    }
  }
  if (taken) return {};
  if (errs.empty()) return std::unexpected(rt::ErrNotSupported());
  return std::unexpected(MultiError(errs));
}

// Receives from `in` until it closes or `ctx` ends; false when `ctx` ended.
template <class T, class F>
bool drain(const Context& ctx, const Chan<T>& in, F each) {
  for (;;) {
    T v{};
    bool ok = false;
    cc::Select sel;
    sel.Recv(in, [&](T got, bool more) {
      v = std::move(got);
      ok = more;
    });
    sel.Done(ctx);
    size_t which = sel.Run();
    if (which == 1) return false;
    if (!ok) return true;
    if (!each(std::move(v))) return true;
  }
}

// Hands `v` to `out` unless `ctx` ends first.
template <class T>
bool deliver(const Context& ctx, const Chan<T>& out, T v) {
  cc::Select sel;
  bool sent = false;
  sel.Send(out, std::move(v), [&] { sent = true; });
  sel.Done(ctx);
  sel.Run();
  return sent;
}

}  // namespace

Tiered::Tiered(std::vector<Router> routers, std::shared_ptr<record::Validator> validator)
    : routers_(std::move(routers)), validator_(std::move(validator)) {
  std::stable_sort(routers_.begin(), routers_.end(), [](const Router& a, const Router& b) { return a.Priority < b.Priority; });
}

Result<Bytes> Tiered::GetValue(const Context& ctx, std::string_view key, const std::vector<Option>& opts) {
  return firstAnswer<Bytes>(ctx, routers_, [&](rt::Routing& r) -> Result<Bytes> {
    auto v = r.GetValue(ctx, key, opts);
    if (v && validator_) {
      // A tier's answer must hold up here too; a bad one is that tier's failure.
      if (auto ok = validator_->Validate(key, *v); !ok) return std::unexpected(ok.error());
    }
    return v;
  });
}

Result<void> Tiered::PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                              const std::vector<Option>& opts) {
  return toAll(routers_, [&](rt::Routing& r) { return r.PutValue(ctx, key, value, opts); });
}

Result<AddrInfo> Tiered::FindPeer(const Context& ctx, const core::peer::ID& id) {
  return firstAnswer<AddrInfo>(ctx, routers_, [&](rt::Routing& r) { return r.FindPeer(ctx, id); });
}

Result<void> Tiered::Provide(const Context& ctx, const platform::cid::Cid& c, bool broadcast) {
  return toAll(routers_, [&](rt::Routing& r) { return r.Provide(ctx, c, broadcast); });
}

Result<void> Tiered::Bootstrap(const Context& ctx) {
  std::vector<platform::Error> errs;
  for (const auto& r : routers_)
    if (auto v = r.Routing->Bootstrap(ctx); !v) errs.push_back(v.error());
  if (errs.empty()) return {};
  return std::unexpected(MultiError(errs));
}

Chan<AddrInfo> Tiered::FindProvidersAsync(const Context& ctx, const platform::cid::Cid& c, int count) {
  auto out = Chan<AddrInfo>::Make(0);
  auto routers = routers_;
  cc::PostBlocking([ctx, c, count, out, routers] {
    std::set<core::peer::ID> seen;
    bool open = true;
    for (const auto& r : routers) {
      if (!open) break;
      auto in = r.Routing->FindProvidersAsync(ctx, c, count);
      bool live = drain(ctx, in, [&](AddrInfo info) {
        if (!seen.insert(info.ID).second) return true;
        if (!deliver(ctx, out, std::move(info))) {
          open = false;
          return false;
        }
        return count <= 0 || seen.size() < size_t(count);
      });
      if (!live || (count > 0 && seen.size() >= size_t(count))) break;
      // A tier that found someone answered; the next tiers are for when it found nobody.
      if (!seen.empty()) break;
    }
    out.Close();
  });
  return out;
}

Result<Chan<Bytes>> Tiered::SearchValue(const Context& ctx, std::string_view key, const std::vector<Option>& opts) {
  auto out = Chan<Bytes>::Make(0);
  auto routers = routers_;
  auto validator = validator_;
  std::string k(key);
  cc::PostBlocking([ctx, k, opts, out, routers, validator] {
    for (const auto& r : routers) {
      auto in = r.Routing->SearchValue(ctx, k, opts);
      if (!in) continue;
      bool any = false, open = true;
      bool live = drain(ctx, *in, [&](Bytes v) {
        if (validator && !validator->Validate(k, v)) return true;
        any = true;
        if (!deliver(ctx, out, std::move(v))) {
          open = false;
          return false;
        }
        return true;
      });
      if (!live || !open || any) break;
    }
    out.Close();
  });
  return out;
}

}  // namespace p2p::routing
