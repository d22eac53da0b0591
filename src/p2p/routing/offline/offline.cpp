#include "p2p/routing/offline/offline.h"

#include "platform/encoding/base32.h"

namespace p2p::routing::offline {

namespace ds = platform::datastore;
namespace rt = core::routing;

const platform::Error& ErrOffline() {
  static const auto* e = new platform::Error("routing system in offline mode");
  return *e;
}

ds::Key RecordDsKey(std::string_view key) {
  std::string text = platform::encoding::Base32Encode(platform::AsBytes(key));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return ds::Key("/routing/" + text);
}

OfflineRouter::OfflineRouter(std::shared_ptr<ds::Datastore> d, std::shared_ptr<p2p::record::Validator> v)
    : ds_(std::move(d)), validator_(std::move(v)) {}

platform::Result<void> OfflineRouter::PutValue(const rt::Context&, std::string_view key,
                                               platform::ByteView value, const std::vector<rt::Option>&) {
  if (auto r = validator_->Validate(key, value); !r) return r;
  std::lock_guard lock(mu_);
  auto k = RecordDsKey(key);
  auto old = ds_->Get(k);
  if (old) {
    // A stored record that is still valid and better than the new one stays.
    if (validator_->Validate(key, *old)) {
      auto best = validator_->Select(key, {*old, platform::Bytes(value.begin(), value.end())});
      if (best && *best == 0 && *old != platform::Bytes(value.begin(), value.end())) {
        return platform::Err("can't replace a newer value with an older value");
      }
    }
  } else if (!old.error().Is(ds::ErrNotFound())) {
    return std::unexpected(old.error());
  }
  return ds_->Put(k, value);
}

platform::Result<platform::Bytes> OfflineRouter::GetValue(const rt::Context&, std::string_view key,
                                                          const std::vector<rt::Option>& opts) {
  auto v = ds_->Get(RecordDsKey(key));
  if (!v) {
    if (v.error().Is(ds::ErrNotFound())) return std::unexpected(rt::ErrNotFound());
    return std::unexpected(v.error());
  }
  rt::Options o;
  if (auto r = o.Apply(opts); !r) return std::unexpected(r.error());
  if (!o.Expired) {
    if (auto r = validator_->Validate(key, *v); !r) return std::unexpected(r.error());
  }
  return *v;
}

platform::Result<rt::Chan<platform::Bytes>> OfflineRouter::SearchValue(const rt::Context& ctx,
                                                                       std::string_view key,
                                                                       const std::vector<rt::Option>& opts) {
  auto v = GetValue(ctx, key, opts);
  if (!v) return std::unexpected(v.error());
  auto ch = rt::Chan<platform::Bytes>::Make(1);
  ch.Send(std::move(*v));
  ch.Close();
  return ch;
}

rt::Chan<core::peer::AddrInfo> OfflineRouter::FindProvidersAsync(const rt::Context&,
                                                                 const platform::cid::Cid&, int) {
  auto ch = rt::Chan<core::peer::AddrInfo>::Make(0);
  ch.Close();
  return ch;
}

platform::Result<void> OfflineRouter::Provide(const rt::Context&, const platform::cid::Cid&, bool) {
  return std::unexpected(ErrOffline());
}

platform::Result<core::peer::AddrInfo> OfflineRouter::FindPeer(const rt::Context&, const core::peer::ID&) {
  return std::unexpected(ErrOffline());
}

}  // namespace p2p::routing::offline
