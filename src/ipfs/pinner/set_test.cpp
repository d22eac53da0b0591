#include "ipfs/pinner/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ipfs/unixfs/testutil.h"
#include "platform/encoding/hex.h"

namespace ipfs::pinner {
namespace {

using platform::encoding::HexDecode;
using platform::encoding::HexEncode;
using ipfs::unixfs::testutil::MemDag;

std::vector<cid::Cid> MakeCids(size_t n) {
  std::vector<cid::Cid> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(cid::V0Prefix().Sum(platform::ToBytes("item " + std::to_string(i))).value());
  }
  return out;
}

bool ByBytes(const cid::Cid& a, const cid::Cid& b) {
  return platform::Compare(a.ToBytes(), b.ToBytes()) < 0;
}

TEST(PinSet, EmptyKeyAndEmptySet) {
  EXPECT_EQ(emptyKey(), ipld::ProtoNode().Cid());
  auto ds = MemDag();
  std::vector<cid::Cid> seen;
  auto n = storeSet(cc::Background(), *ds, {}, [&](const cid::Cid& c) { seen.push_back(c); })
               .value();
  EXPECT_EQ(HexEncode(n->Data()), "0a0801108002" "1d00000000");
  auto links = n->Links();
  ASSERT_EQ(links.size(), 256u);
  for (const auto& l : links) {
    EXPECT_EQ(l.Cid, emptyKey());
    EXPECT_EQ(l.Size, 0u);
  }
  EXPECT_EQ(seen, (std::vector<cid::Cid>{emptyKey(), n->Cid()}));
  EXPECT_EQ((Set{1, 256, 1}.Marshal()), HexDecode("0801108002" "1d01000000").value());
}

TEST(PinSet, FlatAndSplitSetsRoundTrip) {
  auto ctx = cc::Background();
  for (size_t count : {size_t{3}, size_t{8191}, size_t{8192}}) {
    SCOPED_TRACE(count);
    auto ds = MemDag();
    auto cids = MakeCids(count);
    auto top = storeSet(ctx, *ds, cids, [](const cid::Cid&) {}).value();
    auto links = top->Links();
    auto sorted = cids;
    std::sort(sorted.begin(), sorted.end(), ByBytes);
    if (count < maxItems) {
      ASSERT_EQ(links.size(), 256 + count);
      std::vector<cid::Cid> items;
      for (size_t i = 256; i < links.size(); ++i) items.push_back(links[i].Cid);
      EXPECT_EQ(items, sorted);
    } else {
      ASSERT_EQ(links.size(), 256u);
      // Every CID sits in the child of its bucket, whose header carries seed 1.
      std::map<size_t, std::vector<cid::Cid>> want;
      for (const auto& c : cids) want[hash(0, c) % 256].push_back(c);
      for (size_t b = 0; b < 256; ++b) {
        if (!want.count(b)) {
          EXPECT_EQ(links[b].Cid, emptyKey());
          continue;
        }
        auto child = std::dynamic_pointer_cast<ipld::ProtoNode>(ds->Get(ctx, links[b].Cid).value());
        EXPECT_EQ(readHdr(*child).value(), (Set{1, 256, 1}));
        EXPECT_TRUE(HexEncode(child->Data()).ends_with("01000000"));
        auto cl = child->Links();
        std::vector<cid::Cid> items;
        for (size_t i = 256; i < cl.size(); ++i) items.push_back(cl[i].Cid);
        auto expect = want[b];
        std::sort(expect.begin(), expect.end(), ByBytes);
        EXPECT_EQ(items, expect);
      }
    }
    auto root = std::make_shared<ipld::ProtoNode>();
    ASSERT_TRUE(root->AddNodeLink("direct", *top).has_value());
    size_t observed = 0;
    auto loaded = loadSet(ctx, *ds, *root, "direct", [&](const cid::Cid&) { ++observed; }).value();
    auto got = loaded;
    std::sort(got.begin(), got.end(), ByBytes);
    EXPECT_EQ(got, sorted);
    // The top node, and each bucket link of every node read (empty ones too).
    std::set<size_t> used;
    if (count >= maxItems) {
      for (const auto& c : cids) used.insert(hash(0, c) % 256);
    }
    EXPECT_EQ(observed, 1 + 256 + 256 * used.size());
    EXPECT_EQ(loadSet(ctx, *ds, *root, "recursive", [](const cid::Cid&) {}).error().Text(),
              "no link by that name");
  }
}

TEST(PinSet, HeadersThatDoNotFit) {
  auto node = [](Bytes data, size_t links) {
    auto n = std::make_shared<ipld::ProtoNode>();
    n->SetData(std::move(data));
    n->SetLinks(std::vector<ipld::Link>(links, ipld::Link{"", 0, emptyKey()}));
    return n;
  };
  auto withHdr = [&](Set s, size_t links) {
    auto n = node({}, links);
    writeHdr(*n, s);
    return n;
  };
  EXPECT_EQ(readHdr(*withHdr({1, 300, 0}, 299)).error().Text(), "impossibly large Fanout");
  EXPECT_TRUE(readHdr(*withHdr({1, 300, 0}, 300)).has_value());
  EXPECT_EQ(readHdr(*withHdr({2, 256, 0}, 256)).error().Text(), "unsupported Set version: 2");
  EXPECT_EQ(readHdr(*node({0x80}, 256)).error().Text(), "invalid Set header length");
  EXPECT_EQ(readHdr(*node({}, 256)).error().Text(), "invalid Set header length");
  EXPECT_EQ(readHdr(*node({0x05, 0x08, 0x01}, 256)).error().Text(),
            "impossibly large Set header length");
  // Bytes after the header are ignored.
  auto trailing = withHdr({1, 256, 0}, 256);
  Bytes d(trailing->Data().begin(), trailing->Data().end());
  d.push_back(0xff);
  EXPECT_TRUE(readHdr(*node(d, 256)).has_value());

  struct Case {
    const char* hex;
    const char* err;
  };
  const Case cases[] = {
      {"0c", "proto: Set: wiretype end group for non-group"},
      {"00", "proto: Set: illegal tag 0 (wire type 0)"},
      {"0d01000000", "proto: wrong wireType = 5 for field Version"},
      {"1501000000", "proto: wrong wireType = 5 for field Fanout"},
      {"1801", "proto: wrong wireType = 0 for field Seed"},
      {"08ffffffffffffffffffff01", "proto: integer overflow"},
      {"08", "unexpected EOF"},
      {"1d0100", "unexpected EOF"},
      {"2205ab", "proto: negative length found during unmarshaling"},
      {"26", "proto: illegal wireType 6"},
      {"27", "proto: illegal wireType 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = Set::Unmarshal(HexDecode(c.hex).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Unknown fields are skipped; missing ones stay 0.
  EXPECT_EQ(Set::Unmarshal(HexDecode("2801" "1007").value()).value(), (Set{0, 7, 0}));
}

}  // namespace
}  // namespace ipfs::pinner
