#include "p2p/routing/compose.h"

#include <algorithm>

#include "p2p/record/validator.h"

namespace p2p::routing {

namespace rt = core::routing;
using core::peer::AddrInfo;
using platform::Bytes;
using platform::Result;

Chan<AddrInfo> Null::FindProvidersAsync(const Context&, const platform::cid::Cid&, int) {
  return ClosedChan<AddrInfo>();
}
Result<void> Null::Provide(const Context&, const platform::cid::Cid&, bool) {
  return std::unexpected(rt::ErrNotSupported());
}
Result<AddrInfo> Null::FindPeer(const Context&, const core::peer::ID&) { return std::unexpected(rt::ErrNotSupported()); }
Result<Bytes> Null::GetValue(const Context&, std::string_view, const std::vector<Option>&) {
  return std::unexpected(rt::ErrNotSupported());
}
Result<void> Null::PutValue(const Context&, std::string_view, platform::ByteView, const std::vector<Option>&) {
  return std::unexpected(rt::ErrNotSupported());
}
Result<Chan<Bytes>> Null::SearchValue(const Context&, std::string_view, const std::vector<Option>&) {
  return std::unexpected(rt::ErrNotSupported());
}

Chan<AddrInfo> Compose::FindProvidersAsync(const Context& ctx, const platform::cid::Cid& c, int count) {
  if (!ContentRouting) return ClosedChan<AddrInfo>();
  return ContentRouting->FindProvidersAsync(ctx, c, count);
}
Result<void> Compose::Provide(const Context& ctx, const platform::cid::Cid& c, bool broadcast) {
  if (!ContentRouting) return std::unexpected(rt::ErrNotSupported());
  return ContentRouting->Provide(ctx, c, broadcast);
}
Result<AddrInfo> Compose::FindPeer(const Context& ctx, const core::peer::ID& id) {
  if (!PeerRouting) return std::unexpected(rt::ErrNotSupported());
  return PeerRouting->FindPeer(ctx, id);
}
Result<Bytes> Compose::GetValue(const Context& ctx, std::string_view key, const std::vector<Option>& opts) {
  if (!ValueStore) return std::unexpected(rt::ErrNotSupported());
  return ValueStore->GetValue(ctx, key, opts);
}
Result<void> Compose::PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                               const std::vector<Option>& opts) {
  if (!ValueStore) return std::unexpected(rt::ErrNotSupported());
  return ValueStore->PutValue(ctx, key, value, opts);
}
Result<Chan<Bytes>> Compose::SearchValue(const Context& ctx, std::string_view key, const std::vector<Option>& opts) {
  if (!ValueStore) return std::unexpected(rt::ErrNotSupported());
  return ValueStore->SearchValue(ctx, key, opts);
}

Result<void> Compose::Bootstrap(const Context& ctx) {
  // One router may serve as several parts; it is bootstrapped once.
  std::vector<rt::Routing*> done;
  auto boot = [&](auto* part) -> Result<void> {
    auto* r = dynamic_cast<rt::Routing*>(part);
    if (!r || std::find(done.begin(), done.end(), r) != done.end()) return {};
    done.push_back(r);
    return r->Bootstrap(ctx);
  };
  std::vector<platform::Error> errs;
  for (auto r : {boot(ValueStore.get()), boot(PeerRouting.get()), boot(ContentRouting.get())})
    if (!r) errs.push_back(r.error());
  if (!errs.empty()) return std::unexpected(MultiError(errs));
  return {};
}

bool LimitedValueStore::KeySupported(std::string_view key) const {
  auto parts = record::SplitKey(key);
  if (!parts) return false;
  return std::find(namespaces_.begin(), namespaces_.end(), parts->first) != namespaces_.end();
}

Result<Bytes> LimitedValueStore::GetValue(const Context& ctx, std::string_view key, const std::vector<Option>& opts) {
  if (!KeySupported(key)) return std::unexpected(rt::ErrNotFound());
  return store_->GetValue(ctx, key, opts);
}

Result<void> LimitedValueStore::PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                                         const std::vector<Option>& opts) {
  if (!KeySupported(key)) return std::unexpected(rt::ErrNotSupported());
  return store_->PutValue(ctx, key, value, opts);
}

Result<Chan<Bytes>> LimitedValueStore::SearchValue(const Context& ctx, std::string_view key,
                                                   const std::vector<Option>& opts) {
  if (!KeySupported(key)) return ClosedChan<Bytes>();
  return store_->SearchValue(ctx, key, opts);
}

platform::Error MultiError(const std::vector<platform::Error>& errs) {
  if (errs.size() == 1) return errs[0];
  std::string text = std::to_string(errs.size()) + " errors occurred:";
  for (const auto& e : errs) text += "\n\t* " + e.Text();
  text += "\n\n";
  return platform::Error(text);
}

}  // namespace p2p::routing
