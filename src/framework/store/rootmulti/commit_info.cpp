#include "framework/store/rootmulti/commit_info.h"

#include <algorithm>
#include <map>

#include "engine/crypto/merkle/simple_tree.h"
#include "platform/encoding/varint.h"

namespace framework::store::rootmulti {
namespace {

using platform::encoding::PutUvarint;

void PutField(Bytes& out, int field, int type) { PutUvarint(out, static_cast<uint64_t>(field << 3 | type)); }
void PutLenDelimited(Bytes& out, int field, ByteView b) {
  PutField(out, field, 2);
  PutUvarint(out, b.size());
  platform::Append(out, b);
}

// Minimal reader of the layout written by Encode.
struct Reader {
  ByteView in;
  platform::Result<uint64_t> Uvarint() {
    size_t used = 0;
    auto v = platform::encoding::Uvarint(in, &used);
    if (!v) return platform::Err(v.error());
    in = in.subspan(used);
    return *v;
  }
  platform::Result<ByteView> Bytes() {
    auto n = Uvarint();
    if (!n) return platform::Err(n.error());
    if (*n > in.size()) return platform::Err("commit info: field longer than its record");
    ByteView b = in.first(*n);
    in = in.subspan(*n);
    return b;
  }
};

platform::Result<types::CommitID> DecodeCommitID(ByteView data) {
  Reader r{data};
  types::CommitID id;
  while (!r.in.empty()) {
    auto tag = r.Uvarint();
    if (!tag) return platform::Err(tag.error());
    if (*tag == (1 << 3 | 0)) {
      auto v = r.Uvarint();
      if (!v) return platform::Err(v.error());
      id.Version = static_cast<int64_t>(*v);
    } else if (*tag == (2 << 3 | 2)) {
      auto b = r.Bytes();
      if (!b) return platform::Err(b.error());
      id.Hash.assign(b->begin(), b->end());
    } else {
      return platform::Err("commit info: unexpected field");
    }
  }
  return id;
}

}  // namespace

Bytes SimpleHashFromByteSlices(const std::vector<Bytes>& items) {
  return engine::crypto::merkle::SimpleHashFromByteSlices(items);
}

Bytes CommitInfo::Hash() const {
  std::map<std::string, Bytes> m;
  for (const auto& si : StoreInfos) m[si.Name] = si.CommitID.Hash;
  return engine::crypto::merkle::SimpleHashFromMap(m);
}

Bytes CommitInfo::Encode() const {
  Bytes out;
  if (Version != 0) {
    PutField(out, 1, 0);
    PutUvarint(out, static_cast<uint64_t>(Version));
  }
  for (const auto& si : StoreInfos) {
    Bytes id;
    if (si.CommitID.Version != 0) {
      PutField(id, 1, 0);
      PutUvarint(id, static_cast<uint64_t>(si.CommitID.Version));
    }
    if (!si.CommitID.Hash.empty()) PutLenDelimited(id, 2, si.CommitID.Hash);
    Bytes core;
    PutLenDelimited(core, 1, id);
    Bytes info;
    PutLenDelimited(info, 1, platform::AsBytes(si.Name));
    PutLenDelimited(info, 2, core);
    PutLenDelimited(out, 2, info);
  }
  return out;
}

platform::Result<CommitInfo> CommitInfo::Decode(ByteView data) {
  Reader r{data};
  CommitInfo ci;
  while (!r.in.empty()) {
    auto tag = r.Uvarint();
    if (!tag) return platform::Err(tag.error());
    if (*tag == (1 << 3 | 0)) {
      auto v = r.Uvarint();
      if (!v) return platform::Err(v.error());
      ci.Version = static_cast<int64_t>(*v);
      continue;
    }
    if (*tag != (2 << 3 | 2)) return platform::Err("commit info: unexpected field");
    auto info = r.Bytes();
    if (!info) return platform::Err(info.error());
    Reader ir{*info};
    StoreInfo si;
    while (!ir.in.empty()) {
      auto t = ir.Uvarint();
      if (!t) return platform::Err(t.error());
      auto b = ir.Bytes();
      if (!b) return platform::Err(b.error());
      if (*t == (1 << 3 | 2)) {
        si.Name = platform::ToString(*b);
      } else if (*t == (2 << 3 | 2)) {
        Reader cr{*b};
        while (!cr.in.empty()) {
          auto ct = cr.Uvarint();
          if (!ct) return platform::Err(ct.error());
          auto cb = cr.Bytes();
          if (!cb) return platform::Err(cb.error());
          if (*ct != (1 << 3 | 2)) return platform::Err("commit info: unexpected field");
          auto id = DecodeCommitID(*cb);
          if (!id) return platform::Err(id.error());
          si.CommitID = std::move(*id);
        }
      } else {
        return platform::Err("commit info: unexpected field");
      }
    }
    ci.StoreInfos.push_back(std::move(si));
  }
  return ci;
}

}  // namespace framework::store::rootmulti
