#include "ipfs/pinner/pin.h"

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/dag/walker.h"

namespace ipfs::pinner {

namespace ds_ns = platform::datastore;

namespace {

constexpr std::pair<Mode, std::string_view> kModeNames[] = {
    {Mode::Recursive, "recursive"}, {Mode::Direct, "direct"},        {Mode::Indirect, "indirect"},
    {Mode::Internal, "internal"},   {Mode::NotPinned, "not pinned"}, {Mode::Any, "any"},
};

using CidSet = std::set<cid::Cid>;

// What the whole-DAG fetches call per node: the context's progress tracker, when it has one.
std::function<void(const ipld::Node&)> Track(const cc::Context& ctx) {
  auto tracker = ctx.Value(kProgressKey).value_or(nullptr);
  if (!tracker) return nullptr;
  return [tracker](const ipld::Node&) { tracker->Increment(); };
}

Result<std::vector<cid::Cid>> GetLinkCids(const cc::Context& ctx, DAGService& ds,
                                          const cid::Cid& c) {
  auto n = ds.Get(ctx, c);
  if (!n) return std::unexpected(n.error());
  std::vector<cid::Cid> out;
  for (const auto& l : (*n)->Links()) out.push_back(l.Cid);
  return out;
}

// The one implementation of Pinner.
class basicPinner final : public Pinner {
 public:
  basicPinner(std::shared_ptr<ds_ns::Datastore> dstore, std::shared_ptr<DAGService> dserv,
         std::shared_ptr<DAGService> internal)
      : dserv_(std::move(dserv)), internal_(std::move(internal)), dstore_(std::move(dstore)) {}

  CidSet recursePin;
  CidSet directPin;
  CidSet internalPin;

  Result<void> Pin(const cc::Context& ctx, const ipld::Node& node, bool recurse) override {
    if (auto r = dserv_->Add(ctx, node); !r) return r;
    cid::Cid c = node.Cid();
    std::unique_lock lk(lock_);
    if (recurse) {
      if (recursePin.count(c)) return {};
      lk.unlock();
      if (auto r = platform::dag::FetchGraph(ctx, *dserv_, {c}, Track(ctx)); !r) return r;
      lk.lock();
      if (recursePin.count(c)) return {};
      directPin.erase(c);
      recursePin.insert(c);
      return {};
    }
    if (recursePin.count(c)) {
      return platform::Err(fmt::format("{} already pinned recursively", c.String()));
    }
    directPin.insert(c);
    return {};
  }

  Result<void> Unpin(const cc::Context&, const cid::Cid& c, bool recursive) override {
    std::unique_lock lk(lock_);
    if (recursePin.count(c)) {
      if (!recursive) return platform::Err(fmt::format("{} is pinned recursively", c.String()));
      recursePin.erase(c);
      return {};
    }
    if (directPin.erase(c)) return {};
    return std::unexpected(ErrNotPinned());
  }

  Result<std::pair<std::string, bool>> IsPinned(const cc::Context& ctx,
                                                const cid::Cid& c) override {
    return IsPinnedWithType(ctx, c, Mode::Any);
  }

  Result<std::pair<std::string, bool>> IsPinnedWithType(const cc::Context& ctx,
                                                        const cid::Cid& c, Mode mode) override {
    std::shared_lock lk(lock_);
    return isPinnedWithType(ctx, c, mode);
  }

  Result<std::vector<Pinned>> CheckIfPinned(const cc::Context& ctx,
                                            const std::vector<cid::Cid>& cids) override {
    std::shared_lock lk(lock_);
    std::vector<Pinned> pinned;
    pinned.reserve(cids.size());
    CidSet toCheck;
    for (const auto& c : cids) {
      if (recursePin.count(c)) {
        pinned.push_back({c, Mode::Recursive, {}});
      } else if (directPin.count(c)) {
        pinned.push_back({c, Mode::Direct, {}});
      } else if (internalPin.count(c)) {
        pinned.push_back({c, Mode::Internal, {}});
      } else {
        toCheck.insert(c);
      }
    }
    std::function<Result<void>(const cid::Cid&, const cid::Cid&)> checkChildren =
        [&](const cid::Cid& rk, const cid::Cid& parent) -> Result<void> {
      auto links = GetLinkCids(ctx, *dserv_, parent);
      if (!links) return std::unexpected(links.error());
      for (const auto& c : *links) {
        if (toCheck.erase(c)) pinned.push_back({c, Mode::Indirect, rk});
        if (auto r = checkChildren(rk, c); !r) return r;
        if (toCheck.empty()) return {};
      }
      return {};
    };
    for (const auto& rk : recursePin) {
      if (toCheck.empty()) break;
      if (auto r = checkChildren(rk, rk); !r) return std::unexpected(r.error());
    }
    for (const auto& c : toCheck) pinned.push_back({c, Mode::NotPinned, {}});
    return pinned;
  }

  void PinWithMode(const cid::Cid& c, Mode mode) override {
    std::unique_lock lk(lock_);
    if (mode == Mode::Recursive) {
      recursePin.insert(c);
    } else if (mode == Mode::Direct) {
      directPin.insert(c);
    }
  }

  void RemovePinWithMode(const cid::Cid& c, Mode mode) override {
    std::unique_lock lk(lock_);
    if (mode == Mode::Direct) {
      directPin.erase(c);
    } else if (mode == Mode::Recursive) {
      recursePin.erase(c);
    } else {
      throw platform::Panic("unrecognized pin type");
    }
  }

  std::vector<cid::Cid> DirectKeys(const cc::Context&) override {
    std::shared_lock lk(lock_);
    return {directPin.begin(), directPin.end()};
  }

  std::vector<cid::Cid> RecursiveKeys(const cc::Context&) override {
    std::shared_lock lk(lock_);
    return {recursePin.begin(), recursePin.end()};
  }

  std::vector<cid::Cid> InternalPins(const cc::Context&) override {
    std::unique_lock lk(lock_);
    return {internalPin.begin(), internalPin.end()};
  }

  Result<void> Update(const cc::Context& ctx, const cid::Cid& from, const cid::Cid& to,
                      bool unpin) override {
    if (from == to) return {};
    const char* notPinned = "'from' cid was not recursively pinned already";
    {
      std::shared_lock lk(lock_);
      if (!recursePin.count(from)) return platform::Err(notPinned);
    }
    // The walk may fetch from the network, so it runs without the lock; the sets are checked
    // again before they change.
    if (auto r = platform::dag::DiffEnumerate(ctx, *dserv_, from, to, Track(ctx)); !r) return r;
    std::unique_lock lk(lock_);
    if (!recursePin.count(from)) return platform::Err(notPinned);
    recursePin.insert(to);
    if (unpin) recursePin.erase(from);
    return {};
  }

  Result<void> Flush(const cc::Context& ctx) override {
    std::unique_lock lk(lock_);
    CidSet newInternal;
    auto record = [&](const cid::Cid& c) { newInternal.insert(c); };
    auto root = std::make_shared<ipld::ProtoNode>();
    for (const auto& [name, set] : {std::pair<const char*, const CidSet*>{"direct", &directPin},
                                    {"recursive", &recursePin}}) {
      auto stored =
          storeSet(ctx, *internal_, std::vector<cid::Cid>(set->begin(), set->end()), record);
      if (!stored) return std::unexpected(stored.error());
      if (auto r = root->AddNodeLink(name, **stored); !r) return r;
    }
    ipld::ProtoNode empty;
    if (auto r = internal_->Add(ctx, empty); !r) return r;
    if (auto r = internal_->Add(ctx, *root); !r) return r;
    record(root->Cid());
    auto k = pinDatastoreKey();
    if (auto r = dstore_->Put(k, root->Cid().ToBytes()); !r) {
      return std::unexpected(Error::Wrap(r.error(), "cannot store pin state"));
    }
    if (auto r = dstore_->Sync(k); !r) {
      return std::unexpected(Error::Wrap(r.error(), "cannot sync pin state"));
    }
    internalPin = std::move(newInternal);
    return {};
  }

 private:
  Result<std::pair<std::string, bool>> isPinnedWithType(const cc::Context& ctx, const cid::Cid& c,
                                                        Mode mode) {
    switch (mode) {
      case Mode::Recursive:
      case Mode::Direct:
      case Mode::Indirect:
      case Mode::Internal:
      case Mode::Any:
        break;
      default:
        return platform::Err(fmt::format(
            "invalid Pin Mode '{}', must be one of {{{}, {}, {}, {}, {}}}", static_cast<int>(mode),
            static_cast<int>(Mode::Direct), static_cast<int>(Mode::Indirect),
            static_cast<int>(Mode::Recursive), static_cast<int>(Mode::Internal),
            static_cast<int>(Mode::Any)));
    }
    using Answer = std::pair<std::string, bool>;
    if (mode == Mode::Recursive || mode == Mode::Any) {
      if (recursePin.count(c)) return Answer{"recursive", true};
      if (mode == Mode::Recursive) return Answer{"", false};
    }
    if (mode == Mode::Direct || mode == Mode::Any) {
      if (directPin.count(c)) return Answer{"direct", true};
      if (mode == Mode::Direct) return Answer{"", false};
    }
    if (mode == Mode::Internal || mode == Mode::Any) {
      if (internalPin.count(c)) return Answer{"internal", true};
      if (mode == Mode::Internal) return Answer{"", false};
    }
    std::unordered_set<cid::Cid> visited;
    std::function<Result<bool>(const cid::Cid&)> hasChild =
        [&](const cid::Cid& root) -> Result<bool> {
      auto links = GetLinkCids(ctx, *dserv_, root);
      if (!links) return std::unexpected(links.error());
      for (const auto& lc : *links) {
        if (lc == c) return true;
        if (visited.insert(lc).second) {
          auto found = hasChild(lc);
          if (!found || *found) return found;
        }
      }
      return false;
    };
    for (const auto& rk : recursePin) {
      auto found = hasChild(rk);
      if (!found) return std::unexpected(found.error());
      if (*found) return Answer{rk.String(), true};
    }
    return Answer{"", false};
  }

  std::shared_mutex lock_;
  std::shared_ptr<DAGService> dserv_;
  std::shared_ptr<DAGService> internal_;
  std::shared_ptr<ds_ns::Datastore> dstore_;
};

}  // namespace

std::pair<std::string, bool> ModeToString(Mode m) {
  for (const auto& [mode, name] : kModeNames) {
    if (mode == m) return {std::string(name), true};
  }
  return {"", false};
}

std::pair<Mode, bool> StringToMode(std::string_view s) {
  if (s == "all") return {Mode::Any, true};
  for (const auto& [mode, name] : kModeNames) {
    if (name == s) return {mode, true};
  }
  return {Mode::NotPinned, false};
}

const Error& ErrNotPinned() {
  static const auto* e = new Error("not pinned or pinned indirectly");
  return *e;
}

const ds_ns::Key& pinDatastoreKey() {
  static const auto* k = new ds_ns::Key("/local/pins");
  return *k;
}

std::string Pinned::String() const {
  switch (Mode) {
    case pinner::Mode::Indirect: return fmt::format("pinned via {}", Via.String());
    case pinner::Mode::NotPinned: return "not pinned";
    default: return fmt::format("pinned: {}", ModeToString(Mode).first);
  }
}

std::shared_ptr<Pinner> NewPinner(std::shared_ptr<ds_ns::Datastore> dstore,
                                  std::shared_ptr<DAGService> dserv,
                                  std::shared_ptr<DAGService> internal) {
  return std::make_shared<basicPinner>(std::move(dstore), std::move(dserv), std::move(internal));
}

Result<std::shared_ptr<Pinner>> LoadPinner(std::shared_ptr<ds_ns::Datastore> dstore,
                                           std::shared_ptr<DAGService> dserv,
                                           std::shared_ptr<DAGService> internal) {
  auto rootKey = dstore->Get(pinDatastoreKey());
  if (!rootKey) return std::unexpected(Error::Wrap(rootKey.error(), "cannot load pin state"));
  auto rootCid = cid::Cast(*rootKey);
  if (!rootCid) return std::unexpected(rootCid.error());
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), std::chrono::seconds(5));
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto root = internal->Get(ctx, *rootCid);
  if (!root) return std::unexpected(Error::Wrap(root.error(), "cannot find pinning root object"));
  auto rootpb = std::dynamic_pointer_cast<ipld::ProtoNode>(*root);
  if (!rootpb) return std::unexpected(ipld::ErrNotProtobuf());
  auto p = std::make_shared<basicPinner>(dstore, dserv, internal);
  p->internalPin.insert(*rootCid);
  auto record = [&](const cid::Cid& c) { p->internalPin.insert(c); };
  auto recursive = loadSet(ctx, *internal, *rootpb, "recursive", record);
  if (!recursive) {
    return std::unexpected(Error::Wrap(recursive.error(), "cannot load recursive pins"));
  }
  p->recursePin.insert(recursive->begin(), recursive->end());
  auto direct = loadSet(ctx, *internal, *rootpb, "direct", record);
  if (!direct) return std::unexpected(Error::Wrap(direct.error(), "cannot load direct pins"));
  p->directPin.insert(direct->begin(), direct->end());
  return std::shared_ptr<Pinner>(std::move(p));
}

}  // namespace ipfs::pinner
