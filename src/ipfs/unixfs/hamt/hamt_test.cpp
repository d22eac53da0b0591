#include "ipfs/unixfs/hamt/hamt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ipfs/unixfs/hamt/murmur3.h"
#include "platform/ipld/raw.h"
#include "ipfs/unixfs/testutil.h"
#include "platform/encoding/hex.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::hamt {
namespace {

using platform::ToBytes;
using platform::encoding::HexEncode;
using testutil::MemDag;

// The verification value of the algorithm's reference test: hash the keys {}, {0}, {0,1}, ...
// of lengths 0 to 255 with seed 256 - length, hash the concatenated 16-byte results with seed
// 0, and read the first four bytes little-endian.
TEST(UnixfsHamt, Murmur3ReferenceSelfTest) {
  Bytes key(256);
  Bytes hashes(256 * 16);
  for (int i = 0; i < 256; ++i) {
    key[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    auto [h1, h2] = Murmur3X64_128(ByteView(key.data(), static_cast<size_t>(i)),
                                   static_cast<uint32_t>(256 - i));
    for (int b = 0; b < 8; ++b) {
      hashes[static_cast<size_t>(i * 16 + b)] = static_cast<uint8_t>(h1 >> (8 * b));
      hashes[static_cast<size_t>(i * 16 + 8 + b)] = static_cast<uint8_t>(h2 >> (8 * b));
    }
  }
  auto [f1, f2] = Murmur3X64_128(hashes, 0);
  EXPECT_EQ(static_cast<uint32_t>(f1), 0x6384BA69u);
  // The bucket hash is the first half, most significant byte first.
  auto [e1, e2] = Murmur3X64_128(ByteView(), 0);
  EXPECT_EQ(e1, 0u);
  EXPECT_EQ(HexEncode(hash("")), "0000000000000000");
}

TEST(UnixfsHamt, HashBitsAcrossBytes) {
  hashBits hb{Bytes{0xAB, 0xCD, 0, 0, 0, 0, 0, 0xFF}, 0};
  EXPECT_EQ(hb.Next(4).value(), 0xA);
  EXPECT_EQ(hb.Next(8).value(), 0xBC);  // low half of byte 0, high half of byte 1
  EXPECT_EQ(hb.Next(4).value(), 0xD);
  EXPECT_EQ(hb.Next(40).value(), 0);
  EXPECT_EQ(hb.Next(8).value(), 0xFF);
  EXPECT_EQ(hb.Next(1).error().Text(), "sharded directory too deep");
}

TEST(UnixfsHamt, WidthsAndEmptyShard) {
  auto ds = MemDag();
  EXPECT_EQ(Shard::NewShard(ds, 0).error().Text(), "hamt size should be a power of two");
  EXPECT_EQ(Shard::NewShard(ds, 12).error().Text(), "hamt size should be a power of two");
  EXPECT_EQ(Shard::NewShard(ds, 4).error().Text(), "Bitfield size must be a multiple of 8");
  auto empty = Shard::NewShard(ds, 256).value()->Node().value();
  EXPECT_TRUE(empty->Links().empty());
  EXPECT_EQ(HexEncode(empty->Data()), "08052822308002");
  // Prefix widths follow the table width: 16 -> one digit, 4096 -> three.
  for (auto [width, digits] : {std::pair{16, 1u}, std::pair{256, 2u}, std::pair{4096, 3u}}) {
    auto s = Shard::NewShard(ds, width).value();
    ASSERT_TRUE(s->Set(platform::concurrency::Background(), "x",
                       *platform::unixfs::EmptyDirNode())
                    .has_value());
    auto nd = s->Node().value();
    ASSERT_EQ(nd->Links().size(), 1u);
    EXPECT_EQ(nd->Links()[0].Name.size(), digits + 1) << width;
  }
}

// Names whose hashes agree in byte 0 and differ in byte 1, found by search.
std::pair<std::string, std::string> SameFirstByte() {
  std::map<uint8_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string n = "name" + std::to_string(i);
    Bytes h = hash(n);
    auto it = seen.find(h[0]);
    if (it != seen.end() && hash(it->second)[1] != h[1]) return {it->second, n};
    seen.emplace(h[0], n);
  }
}

std::map<std::string, platform::cid::Cid> Entries(Shard& s) {
  std::map<std::string, platform::cid::Cid> out;
  EXPECT_TRUE(s.ForEachLink(platform::concurrency::Background(), [&](const ipld::Link& l) {
                 out[l.Name] = l.Cid;
                 return Result<void>{};
               }).has_value());
  return out;
}

TEST(UnixfsHamt, CollisionSplitsAndRemovalCollapses) {
  auto ctx = platform::concurrency::Background();
  auto ds = MemDag();
  auto [a, b] = SameFirstByte();
  auto s = Shard::NewShard(ds, 256).value();
  auto na = ipld::ProtoNode::WithData(ToBytes("A"));
  auto nb = ipld::ProtoNode::WithData(ToBytes("B"));
  ASSERT_TRUE(s->Set(ctx, a, *na).has_value());
  ASSERT_TRUE(s->Set(ctx, b, *nb).has_value());
  auto root = s->Node().value();
  // One bucket of the root holds a sub-shard named by the prefix alone.
  ASSERT_EQ(root->Links().size(), 1u);
  std::string prefix = fmt::format("{:02X}", hash(a)[0]);
  EXPECT_EQ(root->Links()[0].Name, prefix);
  auto sub = ds->Get(ctx, root->Links()[0].Cid).value();
  std::set<std::string> subNames;
  for (const auto& l : sub->Links()) subNames.insert(l.Name);
  EXPECT_EQ(subNames, (std::set<std::string>{fmt::format("{:02X}", hash(a)[1]) + a,
                                             fmt::format("{:02X}", hash(b)[1]) + b}));
  // Reopened from storage, both names are found.
  auto loaded = Shard::NewHamtFromDag(ds, root).value();
  EXPECT_EQ(loaded->Find(ctx, a).value().Cid, na->Cid());
  EXPECT_EQ(loaded->Find(ctx, b).value().Cid, nb->Cid());
  // Removing one pulls the other back up into the root's bucket.
  ASSERT_TRUE(loaded->Remove(ctx, a).has_value());
  auto collapsed = loaded->Node().value();
  ASSERT_EQ(collapsed->Links().size(), 1u);
  EXPECT_EQ(collapsed->Links()[0].Name, prefix + b);
  EXPECT_EQ(collapsed->Links()[0].Cid, nb->Cid());
  // The same works on the in-memory trie without reloading.
  ASSERT_TRUE(s->Remove(ctx, b).has_value());
  EXPECT_EQ(s->Node().value()->Links()[0].Name, prefix + a);
}

TEST(UnixfsHamt, SetFindRemoveAndListings) {
  auto ctx = platform::concurrency::Background();
  auto ds = MemDag();
  auto s = Shard::NewShard(ds, 256).value();
  std::map<std::string, platform::cid::Cid> want;
  for (int i = 0; i < 600; ++i) {
    std::string name = "file-" + std::to_string(i);
    auto n = ipld::ProtoNode::WithData(ToBytes(name));
    ASSERT_TRUE(s->Set(ctx, name, *n).has_value());
    want[name] = n->Cid();
  }
  // Replacing an entry changes only its link.
  auto before = s->Node().value();
  auto repl = ipld::ProtoNode::WithData(ToBytes("new"));
  ASSERT_TRUE(s->Set(ctx, "file-7", *repl).has_value());
  want["file-7"] = repl->Cid();
  auto after = s->Node().value();
  EXPECT_EQ(after->Links().size(), before->Links().size());
  EXPECT_EQ(s->Find(ctx, "file-7").value().Cid, repl->Cid());
  EXPECT_EQ(Entries(*s), want);

  // Absent names, with an empty bucket or a bucket holding another name.
  for (const char* absent : {"nope", "nope-2", "zzz"}) {
    EXPECT_EQ(s->Find(ctx, absent).error().Text(), "file does not exist");
    EXPECT_EQ(s->Remove(ctx, absent).error().Text(), "file does not exist");
  }
  // The stored trie listed asynchronously holds the same entries, in some order.
  auto loaded = Shard::NewHamtFromDag(ds, after).value();
  auto listed = loaded->EnumLinks(ctx).value();
  std::map<std::string, platform::cid::Cid> got;
  for (const auto& l : listed) got[l.Name] = l.Cid;
  EXPECT_EQ(got, want);
  // ForEachLink goes depth first in bucket order: the bucket of each name never decreases.
  int lastBucket = -1;
  ASSERT_TRUE(loaded->ForEachLink(ctx, [&](const ipld::Link& l) {
                       int bucket = hash(l.Name)[0];
                       EXPECT_GE(bucket, lastBucket);
                       lastBucket = bucket;
                       return Result<void>{};
                     }).has_value());
  // Removing everything leaves the empty shard.
  for (const auto& [name, c] : want) ASSERT_TRUE(loaded->Remove(ctx, name).has_value()) << name;
  EXPECT_EQ(HexEncode(loaded->Node().value()->Data()), "08052822308002");
}

TEST(UnixfsHamt, AbandonedListingStops) {
  auto ctx = platform::concurrency::Background();
  auto ds = MemDag();
  auto s = Shard::NewShard(ds, 256).value();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(s->Set(ctx, "f" + std::to_string(i), *platform::unixfs::EmptyDirNode()).has_value());
  }
  auto loaded = Shard::NewHamtFromDag(ds, s->Node().value()).value();
  auto stream = loaded->EnumLinksAsync(ctx);
  auto first = stream->Results().Recv();
  EXPECT_TRUE(first.ok);
  stream.reset();  // cancels the producer blocked on its next send and joins it
  // A shard made in memory has no stored trie: the listing ends with the fetch error.
  auto fresh = Shard::NewShard(ds, 256).value();
  EXPECT_FALSE(fresh->EnumLinks(ctx).has_value());
}

TEST(UnixfsHamt, StoredShardsThatDoNotFit) {
  auto ctx = platform::concurrency::Background();
  auto ds = MemDag();
  auto shardNode = [](Bytes bitfield, std::vector<ipld::Link> links, uint64_t fanout = 256,
                      uint64_t hashType = 34) {
    auto n = ipld::ProtoNode::WithData(
        platform::unixfs::HAMTShardData(bitfield, fanout, hashType).value());
    n->SetLinks(std::move(links));
    return n;
  };
  auto target = platform::unixfs::EmptyDirNode();
  ASSERT_TRUE(ds->Add(ctx, *target).has_value());
  EXPECT_EQ(Shard::NewHamtFromDag(ds, std::make_shared<ipld::RawNode>(ToBytes("x"))).error().Text(),
            "expected protobuf dag node");
  EXPECT_EQ(Shard::NewHamtFromDag(ds, platform::unixfs::EmptyDirNode()).error().Text(),
            "node was not a dir shard");
  EXPECT_EQ(Shard::NewHamtFromDag(ds, shardNode({}, {}, 256, 0x12)).error().Text(),
            "only murmur3 supported as hash function");
  EXPECT_EQ(Shard::NewHamtFromDag(ds, shardNode(Bytes(33, 1), {})).error().Text(),
            "bitfield too small");
  EXPECT_EQ(Shard::NewHamtFromDag(ds, shardNode({}, {}, 300)).error().Text(),
            "hamt size should be a power of two");
  // A stored width sizes memory, so an outsized one is refused before anything is allocated.
  EXPECT_EQ(Shard::NewHamtFromDag(ds, shardNode({}, {}, uint64_t{1} << 40)).error().Text(),
            "hamt fanout too large");
  // Bit 0x3F set; the link name decides the kind.
  Bytes bf{0x80, 0, 0, 0, 0, 0, 0, 0};  // bucket 63: byte 24 of 32, bit 7
  auto sh = Shard::NewHamtFromDag(ds, shardNode(bf, {{"3", 0, target->Cid()}})).value();
  std::string name;
  // Find any name in bucket 63 to reach the link.
  for (int i = 0;; ++i) {
    name = "k" + std::to_string(i);
    if (hash(name)[0] == 63) break;
  }
  EXPECT_EQ(sh->Find(ctx, name).error().Text(), "invalid link name '3'");
  auto asShard = Shard::NewHamtFromDag(ds, shardNode(bf, {{"3F", 0, target->Cid()}})).value();
  EXPECT_EQ(asShard->Find(ctx, name).error().Text(), "node was not a dir shard");
  // More bits than links, and more links than bits.
  auto missing = Shard::NewHamtFromDag(ds, shardNode(Bytes{0x03}, {{"00a", 0, target->Cid()}}));
  EXPECT_EQ(missing.value()->Node().error().Text(),
            "invalid index passed to operate children (likely corrupt bitfield)");
  auto extra = Shard::NewHamtFromDag(
      ds, shardNode(Bytes{0x01}, {{"00a", 0, target->Cid()}, {"01b", 0, target->Cid()}}));
  EXPECT_EQ(extra.value()->Node().error().Text(),
            "invalid index passed to operate children (likely corrupt bitfield)");
  // A too-short stored name is refused when the shard is written again.
  auto shortName = Shard::NewHamtFromDag(ds, shardNode(Bytes{0x01}, {{"0", 0, target->Cid()}}));
  EXPECT_EQ(shortName.value()->Node().error().Text(), "invalid link name '0'");
}

}  // namespace
}  // namespace ipfs::unixfs::hamt
