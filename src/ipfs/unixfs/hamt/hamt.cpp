#include "ipfs/unixfs/hamt/hamt.h"

#include <bit>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "ipfs/unixfs/hamt/murmur3.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs {

const platform::Error& ErrNotExist() {
  static const auto* e = new platform::Error("file does not exist");
  return *e;
}

}  // namespace ipfs::unixfs

namespace ipfs::unixfs::hamt {
namespace {

// Sub-shards fetched at once by the asynchronous listing.
constexpr size_t kEnumFetchBatch = 16;

// The widest shard read from storage: a bit field of 128 KiB.
constexpr uint64_t kMaxStoredWidth = 1u << 20;

const char kCorrupt[] = "invalid index passed to operate children (likely corrupt bitfield)";

}  // namespace

Bytes hash(std::string_view name) {
  uint64_t h1 = Murmur3X64_128(platform::AsBytes(name), 0).first;
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h1 >> (56 - 8 * i));
  return out;
}

Result<int> hashBits::Next(int n) {
  if (n < 0 || consumed + n > static_cast<int>(b.size()) * 8) {
    return platform::Err("sharded directory too deep");
  }
  int out = 0;
  for (int k = 0; k < n; ++k) {
    int bit = consumed + k;
    out = (out << 1) | ((b[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1);
  }
  consumed += n;
  return out;
}

Result<int> logtwo(int v) {
  if (v <= 0 || (v & (v - 1)) != 0) return platform::Err("hamt size should be a power of two");
  return std::countr_zero(static_cast<unsigned>(v));
}

Result<std::shared_ptr<Shard>> Shard::makeShard(std::shared_ptr<DAGService> ds, int size) {
  auto lg2 = logtwo(size);
  if (!lg2) return std::unexpected(lg2.error());
  if (size % 8 != 0) return platform::Err("Bitfield size must be a multiple of 8");
  std::shared_ptr<Shard> s(new Shard());
  s->dserv_ = std::move(ds);
  s->tableSize_ = size;
  s->tableSizeLg2 = *lg2;
  s->maxpadlen_ = static_cast<int>(fmt::format("{:X}", size - 1).size());
  s->bitfield_.assign(static_cast<size_t>(size / 8), 0);
  return s;
}

Result<std::shared_ptr<Shard>> Shard::NewShard(std::shared_ptr<DAGService> ds, int size) {
  auto s = makeShard(std::move(ds), size);
  if (!s) return s;
  (*s)->hashFunc_ = HashMurmur3;
  return s;
}

Result<std::shared_ptr<Shard>> Shard::NewHamtFromDag(std::shared_ptr<DAGService> ds,
                                                     const std::shared_ptr<ipld::Node>& nd) {
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(nd);
  if (!pn) return std::unexpected(ipld::ErrNotProtobuf());
  auto fsn = platform::unixfs::FSNodeFromBytes(pn->Data());
  if (!fsn) return std::unexpected(fsn.error());
  if (fsn->Type() != platform::unixfs::THAMTShard) return platform::Err("node was not a dir shard");
  if (fsn->HashType() != HashMurmur3) {
    return platform::Err("only murmur3 supported as hash function");
  }
  // The width sizes the bit field held in memory, so a stored node cannot ask for more than
  // kMaxStoredWidth buckets; shards are written 256 wide.
  uint64_t fanout = fsn->Fanout();
  if (fanout > kMaxStoredWidth) return platform::Err("hamt fanout too large");
  int width = static_cast<int>(fanout);
  auto s = makeShard(std::move(ds), width);
  if (!s) return s;
  if (auto r = (*s)->makeChilder(fsn->Data(), pn->Links()); !r) return std::unexpected(r.error());
  (*s)->cid_ = pn->Cid();
  (*s)->hashFunc_ = fsn->HashType();
  (*s)->builder_ = pn->CidBuilder();
  return s;
}

Result<void> Shard::makeChilder(ByteView bitfield, const std::vector<ipld::Link>& links) {
  if (bitfield.size() > bitfield_.size()) return platform::Err("bitfield too small");
  std::fill(bitfield_.begin(), bitfield_.end(), 0);
  std::copy(bitfield.begin(), bitfield.end(),
            bitfield_.end() - static_cast<ptrdiff_t>(bitfield.size()));
  children_.assign(links.size(), nullptr);
  links_.assign(links.begin(), links.end());
  return {};
}

std::string Shard::linkNamePrefix(int i) const { return fmt::format("{:0{}X}", i, maxpadlen_); }

Result<linkType> Shard::childLinkType(const ipld::Link& l) const {
  if (l.Name.size() < static_cast<size_t>(maxpadlen_)) {
    return platform::Err(fmt::format("invalid link name '{}'", l.Name));
  }
  if (l.Name.size() == static_cast<size_t>(maxpadlen_)) return linkType::shardLink;
  return linkType::shardValueLink;
}

Result<std::shared_ptr<Shard>> Shard::makeShardValue(const ipld::Link& l) const {
  auto s = makeShard(dserv_, tableSize_);
  if (!s) return s;
  (*s)->key_ = l.Name.substr(static_cast<size_t>(maxpadlen_));
  (*s)->val_ = l;
  return s;
}

bool Shard::has(int i) const {
  return (bitfield_[bitfield_.size() - 1 - static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
}

int Shard::sliceIndex(int i) const {
  int n = 0;
  for (int k = 0; k < i; ++k) n += has(k) ? 1 : 0;
  return n;
}

void Shard::setBit(int i, bool on) {
  uint8_t& byte = bitfield_[bitfield_.size() - 1 - static_cast<size_t>(i / 8)];
  if (on) {
    byte = static_cast<uint8_t>(byte | (1u << (i % 8)));
  } else {
    byte = static_cast<uint8_t>(byte & ~(1u << (i % 8)));
  }
}

Result<void> Shard::check(int p) const {
  if (p < 0 || static_cast<size_t>(p) >= children_.size()) return platform::Err(kCorrupt);
  if (children_.size() != links_.size()) {
    return platform::Err("inconsistent lengths between children array and Links array");
  }
  return {};
}

Result<std::shared_ptr<Shard>> Shard::get(const cc::Context& ctx, int p) {
  if (auto r = check(p); !r) return std::unexpected(r.error());
  if (children_[static_cast<size_t>(p)]) return children_[static_cast<size_t>(p)];
  return loadChild(ctx, p);
}

Result<std::shared_ptr<Shard>> Shard::loadChild(const cc::Context& ctx, int p) {
  const ipld::Link& l = *links_[static_cast<size_t>(p)];
  auto kind = childLinkType(l);
  if (!kind) return std::unexpected(kind.error());
  std::shared_ptr<Shard> c;
  if (*kind == linkType::shardLink) {
    auto nd = dserv_->Get(ctx, l.Cid);
    if (!nd) return std::unexpected(nd.error());
    auto s = NewHamtFromDag(dserv_, *nd);
    if (!s) return s;
    c = std::move(*s);
  } else {
    auto s = makeShardValue(l);
    if (!s) return s;
    c = std::move(*s);
  }
  children_[static_cast<size_t>(p)] = c;
  links_[static_cast<size_t>(p)].reset();
  return c;
}

Result<void> Shard::insert(const std::string& key, const std::optional<ipld::Link>& l, int i) {
  if (!l) return std::unexpected(ErrNotExist());
  ipld::Link named = *l;
  named.Name = linkNamePrefix(i) + key;
  std::shared_ptr<Shard> sv(new Shard());
  sv->key_ = key;
  sv->val_ = named;
  int p = sliceIndex(i);
  children_.insert(children_.begin() + p, std::move(sv));
  links_.insert(links_.begin() + p, std::nullopt);
  setBit(i, true);
  return {};
}

Result<void> Shard::rm(int i) {
  int p = sliceIndex(i);
  if (auto r = check(p); !r) return r;
  children_.erase(children_.begin() + p);
  links_.erase(links_.begin() + p);
  setBit(i, false);
  return {};
}

void Shard::set(std::shared_ptr<Shard> s, int p) {
  children_[static_cast<size_t>(p)] = std::move(s);
  links_[static_cast<size_t>(p)].reset();
}

void Shard::setLink(ipld::Link l, int p) {
  links_[static_cast<size_t>(p)] = std::move(l);
  children_[static_cast<size_t>(p)].reset();
}

Result<void> Shard::Set(const cc::Context& ctx, const std::string& name, const ipld::Node& node) {
  hashBits hv{hash(name), 0};
  if (auto r = dserv_->Add(ctx, node); !r) return r;
  auto l = ipld::MakeLink(node, linkNamePrefix(0) + name);
  if (!l) return std::unexpected(l.error());
  return modifyValue(ctx, hv, name, *l);
}

Result<void> Shard::Remove(const cc::Context& ctx, const std::string& name) {
  hashBits hv{hash(name), 0};
  return modifyValue(ctx, hv, name, std::nullopt);
}

Result<ipld::Link> Shard::Find(const cc::Context& ctx, const std::string& name,
                               std::vector<cid::Cid>* read) {
  hashBits hv{hash(name), 0};
  ipld::Link out;
  auto r = getValue(
      ctx, hv, name,
      [&](Shard& sv) -> Result<void> {
        out = *sv.val_;
        return {};
      },
      read);
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<void> Shard::getValue(const cc::Context& ctx, hashBits& hv, const std::string& key,
                             const std::function<Result<void>(Shard&)>& cb,
                             std::vector<cid::Cid>* read) {
  auto idx = hv.Next(tableSizeLg2);
  if (!idx) return std::unexpected(idx.error());
  if (!has(*idx)) return std::unexpected(ErrNotExist());
  auto child = get(ctx, sliceIndex(*idx));
  if (!child) return std::unexpected(child.error());
  Shard& c = **child;
  if (c.isValueNode()) {
    if (c.key_ == key) return cb(c);
    return std::unexpected(ErrNotExist());
  }
  if (read && c.cid_.Defined()) read->push_back(c.cid_);
  return c.getValue(ctx, hv, key, cb, read);
}

Result<void> Shard::modifyValue(const cc::Context& ctx, hashBits& hv, const std::string& key,
                                const std::optional<ipld::Link>& val) {
  auto idx = hv.Next(tableSizeLg2);
  if (!idx) return std::unexpected(idx.error());
  int i = *idx;
  if (!has(i)) return insert(key, val, i);
  int p = sliceIndex(i);
  auto got = get(ctx, p);
  if (!got) return std::unexpected(got.error());
  std::shared_ptr<Shard> child = *got;
  if (child->isValueNode()) {
    if (child->key_ == key) {
      if (!val) return rm(i);
      child->val_ = val;
      return {};
    }
    if (!val) return std::unexpected(ErrNotExist());
    // Two names in one bucket: both move one level down into a new shard, which takes this
    // bucket's place only once both went in.
    auto ns = NewShard(dserv_, tableSize_);
    if (!ns) return std::unexpected(ns.error());
    (*ns)->builder_ = builder_;
    hashBits hv2{hash(child->key_), hv.consumed};
    if (auto r = (*ns)->modifyValue(ctx, hv, key, val); !r) return r;
    if (auto r = (*ns)->modifyValue(ctx, hv2, child->key_, child->val_); !r) return r;
    set(*ns, p);
    return {};
  }
  if (auto r = child->modifyValue(ctx, hv, key, val); !r) return r;
  if (!val) {
    if (child->length() == 0) return rm(i);
    if (child->length() == 1) {
      if (child->children_[0]) {
        if (child->children_[0]->isValueNode()) set(child->children_[0], p);
      } else if (child->links_[0]) {
        auto kind = child->childLinkType(*child->links_[0]);
        if (!kind) return std::unexpected(kind.error());
        if (*kind == linkType::shardValueLink) setLink(*child->links_[0], p);
      }
    }
  }
  return {};
}

Bytes Shard::bitfieldBytes() const {
  auto first = std::find_if(bitfield_.begin(), bitfield_.end(), [](uint8_t b) { return b != 0; });
  return Bytes(first, bitfield_.end());
}

Result<std::shared_ptr<ipld::ProtoNode>> Shard::Node() {
  auto out = std::make_shared<ipld::ProtoNode>();
  if (builder_) {
    if (auto r = out->SetCidBuilder(*builder_); !r) return std::unexpected(r.error());
  }
  std::vector<ipld::Link> links;
  int p = 0;
  for (int i = 0; i < tableSize_; ++i) {
    if (!has(i)) continue;
    if (auto r = check(p); !r) return std::unexpected(r.error());
    const auto& ch = children_[static_cast<size_t>(p)];
    if (ch) {
      auto l = ch->Link();
      if (!l) return std::unexpected(l.error());
      links.push_back({linkNamePrefix(i) + ch->key_, l->Size, l->Cid});
    } else {
      const ipld::Link& held = *links_[static_cast<size_t>(p)];
      // A stored name too short to carry a prefix cannot be renamed; it is refused rather than
      // cut out of range.
      if (held.Name.size() < static_cast<size_t>(maxpadlen_)) {
        return platform::Err(fmt::format("invalid link name '{}'", held.Name));
      }
      links.push_back({linkNamePrefix(i) + held.Name.substr(static_cast<size_t>(maxpadlen_)),
                       held.Size, held.Cid});
    }
    ++p;
  }
  if (static_cast<size_t>(p) != children_.size()) {
    // Links beyond the set bits: the stored bit field and link list disagree.
    return platform::Err(kCorrupt);
  }
  out->SetLinks(std::move(links));
  auto data = platform::unixfs::HAMTShardData(bitfieldBytes(), static_cast<uint64_t>(tableSize_),
                                              HashMurmur3);
  if (!data) return std::unexpected(data.error());
  out->SetData(std::move(*data));
  if (auto r = dserv_->Add(cc::Background(), *out); !r) return std::unexpected(r.error());
  return out;
}

Result<ipld::Link> Shard::Link() {
  if (isValueNode()) return *val_;
  auto nd = Node();
  if (!nd) return std::unexpected(nd.error());
  if (auto r = dserv_->Add(cc::Background(), **nd); !r) return std::unexpected(r.error());
  return ipld::MakeLink(**nd);
}

Result<void> Shard::walkTrie(const cc::Context& ctx,
                             const std::function<Result<void>(Shard&)>& cb, int depth) {
  // A trie has no more levels than the hash has bits for; a deeper stored one is refused
  // before it can exhaust the stack.
  if (depth * tableSizeLg2 > 64) return platform::Err("sharded directory too deep");
  for (size_t p = 0; p < length(); ++p) {
    auto c = get(ctx, static_cast<int>(p));
    if (!c) return std::unexpected(c.error());
    if ((*c)->isValueNode()) {
      if (auto r = cb(**c); !r) return r;
    } else if (auto r = (*c)->walkTrie(ctx, cb, depth + 1); !r) {
      return r;
    }
  }
  return {};
}

Result<void> Shard::ForEachLink(const cc::Context& ctx,
                                const std::function<Result<void>(const ipld::Link&)>& f) {
  return walkTrie(ctx, [&](Shard& sv) -> Result<void> {
    sv.val_->Name = sv.key_;
    return f(*sv.val_);
  });
}

std::unique_ptr<LinkStream> Shard::EnumLinksAsync(const cc::Context& ctx) {
  auto ds = dserv_;
  cid::Cid root = cid_;
  return std::make_unique<LinkStream>(
      ctx, "hamt-enum", [ds, root](const cc::Context& c, const LinkStream::Emit& emit) {
        std::unordered_set<cid::Cid> visited{root};
        std::deque<cid::Cid> queue{root};
        auto fail = [&](Error e) { (void)emit(LinkResult{{}, std::move(e)}); };
        while (!queue.empty()) {
          // A bounded batch of sub-shards is fetched at once, so a wide trie neither waits on
          // one fetch at a time nor asks for all of its nodes together.
          std::vector<cid::Cid> batch;
          while (!queue.empty() && batch.size() < kEnumFetchBatch) {
            batch.push_back(queue.front());
            queue.pop_front();
          }
          auto nodes = ds->GetMany(c, batch);
          for (auto& nd : nodes) {
            if (!nd) return fail(nd.error());
            auto s = NewHamtFromDag(ds, *nd);
            if (!s) return fail(s.error());
            for (const auto& l : (*nd)->Links()) {
              auto kind = (*s)->childLinkType(l);
              if (!kind) return fail(kind.error());
              if (*kind == linkType::shardLink) {
                if (visited.insert(l.Cid).second) queue.push_back(l.Cid);
                continue;
              }
              auto sv = (*s)->makeShardValue(l);
              if (!sv) return fail(sv.error());
              ipld::Link named = *(*sv)->val_;
              named.Name = (*sv)->key_;
              if (!emit(LinkResult{std::move(named), std::nullopt})) return;
            }
          }
        }
      });
}

Result<std::vector<ipld::Link>> Shard::EnumLinks(const cc::Context& ctx) {
  auto stream = EnumLinksAsync(ctx);
  std::vector<ipld::Link> out;
  for (;;) {
    auto r = stream->Results().Recv();
    if (!r.ok) break;
    if (r.value.Err) return std::unexpected(*r.value.Err);
    out.push_back(std::move(r.value.Link));
  }
  return out;
}

}  // namespace ipfs::unixfs::hamt
