#include "platform/datastore/mount.h"

#include <algorithm>

namespace platform::datastore {
namespace {

Error NoMount(const Key& k) { return Error("datastore: no mount for key " + k.String()); }

class MountBatch final : public Batch {
 public:
  // Holds the mount where it is shared-owned, as a forwarding batch does, so the mounted
  // stores outlive the batches taken from them.
  explicit MountBatch(MountDatastore& m)
      : keep_(m.weak_from_this().lock()), m_(m), batches_(m.Mounts().size()) {}

  Result<void> Put(const Key& k, ByteView value) override {
    auto b = For(k);
    if (!b) return std::unexpected(b.error());
    return b->first->Put(b->second, value);
  }
  Result<void> PutShared(const Key& k, const SharedBytes& value) override {
    auto b = For(k);
    if (!b) return std::unexpected(b.error());
    return b->first->PutShared(b->second, value);
  }
  Result<void> Delete(const Key& k) override {
    auto b = For(k);
    if (!b) return std::unexpected(b.error());
    return b->first->Delete(b->second);
  }
  Result<void> Commit() override {
    for (auto& b : batches_) {
      if (!b) continue;
      if (auto r = b->Commit(); !r) return r;
    }
    return {};
  }

 private:
  Result<std::pair<Batch*, Key>> For(const Key& k) {
    auto l = m_.Lookup(k);
    if (!l) return std::unexpected(NoMount(k));
    auto& slot = batches_[l->first];
    if (!slot) {
      auto b = m_.Mounts()[l->first].Store->Batch();
      if (!b) return std::unexpected(b.error());
      slot = std::move(*b);
    }
    return std::pair<Batch*, Key>(slot.get(), l->second);
  }

  std::shared_ptr<ForwardingDatastore> keep_;  // null for a mount not shared-owned
  MountDatastore& m_;
  std::vector<std::unique_ptr<Batch>> batches_;
};

}  // namespace

MountDatastore::MountDatastore(std::vector<Mount> mounts) : ForwardingDatastore(nullptr), mounts_(std::move(mounts)) {
  std::stable_sort(mounts_.begin(), mounts_.end(), [](const Mount& a, const Mount& b) {
    return a.Prefix.String() > b.Prefix.String();
  });
}

std::optional<std::pair<size_t, Key>> MountDatastore::Lookup(const Key& k) const {
  for (size_t i = 0; i < mounts_.size(); ++i) {
    const Key& p = mounts_[i].Prefix;
    if (p == k) return std::pair<size_t, Key>(i, Key());
    if (p.IsAncestorOf(k)) {
      std::string rest = p.String() == "/" ? k.String() : k.String().substr(p.String().size());
      return std::pair<size_t, Key>(i, Key::Raw(rest));
    }
  }
  return std::nullopt;
}

std::optional<ForwardingDatastore::Target> MountDatastore::Route(const Key& k) {
  auto l = Lookup(k);
  if (!l) return std::nullopt;
  return Target{mounts_[l->first].Store.get(), std::move(l->second)};
}

Error MountDatastore::Unrouted(const Key& k) const { return NoMount(k); }

Result<std::unique_ptr<Results>> MountDatastore::Query(const datastore::Query& q) {
  Key prefix(q.Prefix);
  // The child queries run one after another; each gets the part of the prefix below its mount
  // point, and keys come back with the mount point in front.
  struct Part {
    size_t index;
    Key childPrefix;
  };
  std::vector<Part> parts;
  for (size_t i = 0; i < mounts_.size(); ++i) {
    const Key& p = mounts_[i].Prefix;
    if (p == prefix || p.IsAncestorOf(prefix)) {
      auto l = Lookup(prefix);
      if (l && l->first == i) parts.push_back({i, l->second});
    } else if (prefix.IsAncestorOf(p)) {
      parts.push_back({i, Key()});
    }
  }
  datastore::Query childQuery;
  childQuery.KeysOnly = q.KeysOnly;
  childQuery.ReturnsSizes = q.ReturnsSizes;
  auto self = this;
  auto source = [self, parts, childQuery, at = size_t{0},
                 current = std::shared_ptr<Results>()]() mutable -> Result<std::optional<Entry>> {
    for (;;) {
      if (!current) {
        if (at >= parts.size()) return std::optional<Entry>();
        datastore::Query cq = childQuery;
        cq.Prefix = parts[at].childPrefix.String();
        auto r = self->mounts_[parts[at].index].Store->Query(cq);
        if (!r) return std::unexpected(r.error());
        current = std::move(*r);
      }
      auto e = current->Next();
      if (!e) return e;
      if (!*e) {
        current->Close();
        current.reset();
        ++at;
        continue;
      }
      const Key& mp = self->mounts_[parts[at].index].Prefix;
      Key full = mp.Child(Key((*e)->Key));
      // A key that a more specific mount serves is not this mount's to show.
      auto l = self->Lookup(full);
      if (!l || l->first != parts[at].index) continue;
      (*e)->Key = full.String();
      return e;
    }
  };
  return NaiveQueryApply(q, ResultsFromFunction(std::move(source)));
}

template <class F>
Result<void> MountDatastore::ForEach(F&& f) {
  std::optional<Error> first;
  for (Mount& m : mounts_) {
    auto r = f(*m.Store);
    if (!r && !first) first = r.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

Result<void> MountDatastore::Sync(const Key& prefix) {
  for (Mount& m : mounts_) {
    if (m.Prefix == prefix || m.Prefix.IsAncestorOf(prefix)) {
      auto l = Lookup(prefix);
      if (l && &mounts_[l->first] == &m) return m.Store->Sync(l->second);
    } else if (prefix.IsAncestorOf(m.Prefix)) {
      if (auto r = m.Store->Sync(Key()); !r) return r;
    }
  }
  return {};
}

Result<void> MountDatastore::Close() {
  return ForEach([](Datastore& d) { return d.Close(); });
}

Result<std::unique_ptr<Batch>> MountDatastore::Batch() {
  return std::unique_ptr<datastore::Batch>(std::make_unique<MountBatch>(*this));
}

Result<void> MountDatastore::Check() {
  return ForEach([](Datastore& d) { return d.Check(); });
}

Result<void> MountDatastore::Scrub() {
  return ForEach([](Datastore& d) { return d.Scrub(); });
}

Result<void> MountDatastore::CollectGarbage() {
  return ForEach([](Datastore& d) { return d.CollectGarbage(); });
}

Result<uint64_t> MountDatastore::DiskUsage() {
  uint64_t total = 0;
  for (Mount& m : mounts_) {
    auto r = m.Store->DiskUsage();
    if (!r) return r;
    total += *r;
  }
  return total;
}

}  // namespace platform::datastore
