#include "p2p/kaddht/providers/providers.h"

#include "platform/encoding/base32.h"
#include "platform/encoding/varint.h"

namespace p2p::kaddht::providers {

namespace ds = platform::datastore;
using platform::encoding::Base32Decode;
using platform::encoding::Base32Encode;
using platform::encoding::Base32Kind;

namespace {
constexpr char kRoot[] = "/providers";

std::string keyPrefix(platform::ByteView key) {
  return std::string(kRoot) + "/" + Base32Encode(key, Base32Kind::RawLower);
}
}  // namespace

ProviderStore::ProviderStore(std::shared_ptr<ds::Datastore> store, std::chrono::nanoseconds validity,
                             size_t maxPerKey, Clock clock)
    : ds_(std::move(store)), validity_(validity), maxPerKey_(maxPerKey), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool ProviderStore::expired(platform::ByteView stamp, std::chrono::system_clock::time_point now) const {
  size_t used = 0;
  auto v = platform::encoding::Uvarint(stamp, &used);
  // A value we cannot read is treated as expired, so pruning clears it.
  if (!v || used != stamp.size()) return true;
  auto added = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(int64_t(*v))));
  return now - added > validity_;
}

platform::Result<void> ProviderStore::AddProvider(platform::ByteView key, const core::peer::ID& p) {
  if (p.empty()) return platform::Err("provider record without a peer");
  std::string prefix = keyPrefix(key);
  ds::Key k(prefix + "/" + Base32Encode(p.Bytes(), Base32Kind::RawLower));
  auto has = ds_->Has(k);
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    ds::Query q;
    q.Prefix = prefix;
    q.KeysOnly = true;
    q.Limit = int64_t(maxPerKey_);
    auto res = ds_->Query(q);
    if (!res) return std::unexpected(res.error());
    auto all = (*res)->Rest();
    if (!all) return std::unexpected(all.error());
    if (all->size() >= maxPerKey_) return platform::Err("too many providers for this key");
  }
  auto now = clock_();
  platform::Bytes stamp;
  platform::encoding::PutUvarint(
      stamp, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  return ds_->Put(k, stamp);
}

platform::Result<std::vector<core::peer::ID>> ProviderStore::GetProviders(platform::ByteView key) {
  std::string prefix = keyPrefix(key);
  ds::Query q;
  q.Prefix = prefix;
  auto res = ds_->Query(q);
  if (!res) return std::unexpected(res.error());
  auto all = (*res)->Rest();
  if (!all) return std::unexpected(all.error());
  auto now = clock_();
  std::vector<core::peer::ID> out;
  for (const auto& e : *all) {
    if (expired(e.Value, now)) {
      (void)ds_->Delete(ds::Key(e.Key));
      continue;
    }
    auto slash = e.Key.rfind('/');
    auto raw = Base32Decode(std::string_view(e.Key).substr(slash + 1), Base32Kind::RawLower);
    if (!raw) continue;
    auto id = core::peer::IDFromBytes(*raw);
    if (id) out.push_back(*id);
  }
  return out;
}

platform::Result<size_t> ProviderStore::Prune() {
  ds::Query q;
  q.Prefix = kRoot;
  auto res = ds_->Query(q);
  if (!res) return std::unexpected(res.error());
  auto now = clock_();
  std::vector<std::string> doomed;
  for (;;) {
    auto e = (*res)->Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    if (expired((*e)->Value, now)) doomed.push_back((*e)->Key);
  }
  (*res)->Close();
  for (const auto& k : doomed) {
    if (auto r = ds_->Delete(ds::Key(k)); !r) return std::unexpected(r.error());
  }
  return doomed.size();
}

}  // namespace p2p::kaddht::providers
