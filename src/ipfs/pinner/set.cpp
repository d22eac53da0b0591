#include "ipfs/pinner/set.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "ipfs/log/log.h"
#include "platform/encoding/varint.h"
#include "platform/proto/wire.h"

namespace ipfs::pinner {

namespace wire = platform::proto;

const cid::Cid& emptyKey() {
  static const auto* k = new cid::Cid([] {
    auto c = cid::Decode("QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
    if (!c) {
      ipfs::log::CoreLogger("pin").logger.Error("failed to decode empty key constant");
      std::exit(1);
    }
    return *c;
  }());
  return *k;
}

Bytes Set::Marshal() const {
  Bytes out;
  out.push_back(0x08);
  platform::encoding::PutUvarint(out, Version);
  out.push_back(0x10);
  platform::encoding::PutUvarint(out, Fanout);
  out.push_back(0x1D);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(Seed >> (8 * i)));
  return out;
}

Result<Set> Set::Unmarshal(ByteView data) {
  Set s;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto key = wire::ReadVarint(data, pos);
    if (!key) return std::unexpected(key.error());
    auto fieldNum = static_cast<int32_t>(*key >> 3);
    int wireType = static_cast<int>(*key & 7);
    if (wireType == 4) return platform::Err("proto: Set: wiretype end group for non-group");
    if (fieldNum <= 0) {
      return platform::Err(
          fmt::format("proto: Set: illegal tag {} (wire type {})", fieldNum, wireType));
    }
    auto wrong = [&](const char* name) {
      return platform::Err(fmt::format("proto: wrong wireType = {} for field {}", wireType, name));
    };
    switch (fieldNum) {
      case 1:
      case 2: {
        if (wireType != 0) return wrong(fieldNum == 1 ? "Version" : "Fanout");
        auto v = wire::ReadVarint(data, pos);
        if (!v) return std::unexpected(v.error());
        (fieldNum == 1 ? s.Version : s.Fanout) = static_cast<uint32_t>(*v);
        break;
      }
      case 3: {
        if (wireType != 5) return wrong("Seed");
        if (data.size() - pos < 4) return std::unexpected(wire::ErrUnexpectedEOF());
        s.Seed = static_cast<uint32_t>(data[pos]) | static_cast<uint32_t>(data[pos + 1]) << 8 |
                 static_cast<uint32_t>(data[pos + 2]) << 16 |
                 static_cast<uint32_t>(data[pos + 3]) << 24;
        pos += 4;
        break;
      }
      default: {
        auto n = wire::SkipField(data.subspan(start));
        if (!n) return std::unexpected(n.error());
        if (*n > data.size() - start) return std::unexpected(wire::ErrInvalidLength());
        pos = start + *n;
      }
    }
  }
  return s;
}

uint32_t hash(uint32_t seed, const cid::Cid& c) {
  uint32_t h = 2166136261u;
  auto mix = [&](uint8_t b) {
    h ^= b;
    h *= 16777619u;
  };
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(seed >> (8 * i)));
  for (uint8_t b : c.ToBytes()) mix(b);
  return h;
}

void writeHdr(ipld::ProtoNode& n, const Set& hdr) {
  Bytes enc = hdr.Marshal();
  Bytes data;
  platform::encoding::PutUvarint(data, enc.size());
  platform::Append(data, enc);
  n.SetData(std::move(data));
}

Result<Set> readHdr(const ipld::ProtoNode& n) {
  ByteView data = n.Data();
  size_t pos = 0;
  auto len = wire::ReadVarint(data, pos);
  if (!len) return platform::Err("invalid Set header length");
  if (*len > data.size() - pos) return platform::Err("impossibly large Set header length");
  auto hdr = Set::Unmarshal(data.subspan(pos, static_cast<size_t>(*len)));
  if (!hdr) return hdr;
  if (hdr->Version != 1) {
    return platform::Err(fmt::format("unsupported Set version: {}", hdr->Version));
  }
  if (hdr->Fanout > n.Links().size()) return platform::Err("impossibly large Fanout");
  return hdr;
}

namespace {

Result<std::shared_ptr<ipld::ProtoNode>> storeItems(const cc::Context& ctx, DAGService& ds,
                                                    uint64_t estimatedLen, uint32_t depth,
                                                    std::vector<cid::Cid> items,
                                                    const keyObserver& internalKeys) {
  std::vector<ipld::Link> links;
  links.reserve(defaultFanout + maxItems);
  links.assign(defaultFanout, ipld::Link{"", 0, emptyKey()});
  internalKeys(emptyKey());
  auto n = std::make_shared<ipld::ProtoNode>();
  writeHdr(*n, Set{1, defaultFanout, depth});

  size_t next = 0;
  if (estimatedLen < maxItems) {
    std::vector<ipld::Link> flat;
    for (; next < items.size() && flat.size() < maxItems; ++next) {
      flat.push_back(ipld::Link{"", 0, items[next]});
    }
    std::stable_sort(flat.begin(), flat.end(), [](const ipld::Link& a, const ipld::Link& b) {
      return platform::Compare(a.Cid.ToBytes(), b.Cid.ToBytes()) < 0;
    });
    links.insert(links.end(), flat.begin(), flat.end());
  }
  std::vector<std::vector<cid::Cid>> buckets(defaultFanout);
  for (; next < items.size(); ++next) {
    buckets[hash(depth, items[next]) % defaultFanout].push_back(items[next]);
  }
  for (size_t h = 0; h < buckets.size(); ++h) {
    if (buckets[h].empty()) continue;
    size_t count = buckets[h].size();
    auto child = storeItems(ctx, ds, count, depth + 1, std::move(buckets[h]), internalKeys);
    if (!child) return child;
    auto size = (*child)->Size();
    if (!size) return std::unexpected(size.error());
    if (auto r = ds.Add(ctx, **child); !r) return std::unexpected(r.error());
    internalKeys((*child)->Cid());
    links[h] = ipld::Link{"", *size, (*child)->Cid()};
  }
  n->SetLinks(std::move(links));
  return n;
}

Result<void> walkItems(const cc::Context& ctx, DAGService& ds, const ipld::ProtoNode& n,
                       const walkerFunc& fn, const keyObserver& children) {
  auto hdr = readHdr(n);
  if (!hdr) return std::unexpected(hdr.error());
  auto links = n.Links();
  size_t fanout = hdr->Fanout;
  for (size_t i = fanout; i < links.size(); ++i) {
    if (auto r = fn(i - fanout, links[i]); !r) return r;
  }
  for (size_t i = 0; i < fanout; ++i) {
    const cid::Cid& c = links[i].Cid;
    children(c);
    if (c == emptyKey()) continue;
    auto sub = ds.Get(ctx, c);
    if (!sub) return std::unexpected(sub.error());
    auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*sub);
    if (!pn) return std::unexpected(ipld::ErrNotProtobuf());
    if (auto r = walkItems(ctx, ds, *pn, fn, children); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ipld::ProtoNode>> storeSet(const cc::Context& ctx, DAGService& ds,
                                                  const std::vector<cid::Cid>& cids,
                                                  const keyObserver& internalKeys) {
  auto n = storeItems(ctx, ds, cids.size(), 0, cids, internalKeys);
  if (!n) return n;
  if (auto r = ds.Add(ctx, **n); !r) return std::unexpected(r.error());
  internalKeys((*n)->Cid());
  return n;
}

Result<std::vector<cid::Cid>> loadSet(const cc::Context& ctx, DAGService& ds,
                                      const ipld::ProtoNode& root, const std::string& name,
                                      const keyObserver& internalKeys) {
  auto l = root.GetNodeLink(name);
  if (!l) return std::unexpected(l.error());
  internalKeys(l->Cid);
  auto nd = ds.Get(ctx, l->Cid);
  if (!nd) return std::unexpected(nd.error());
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*nd);
  if (!pn) return std::unexpected(ipld::ErrNotProtobuf());
  std::vector<cid::Cid> out;
  auto r = walkItems(
      ctx, ds, *pn,
      [&](size_t, const ipld::Link& link) -> Result<void> {
        out.push_back(link.Cid);
        return {};
      },
      internalKeys);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace ipfs::pinner
