#include "engine/types/part_set.h"

#include <thread>

#include <gtest/gtest.h>

namespace engine::types {
namespace {

platform::Bytes Data(size_t n) {
  platform::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return b;
}

TEST(PartSetTest, CutsDataIntoFullPartsAndAShortLastOne) {
  struct Case {
    size_t size;
    int64_t parts;
    size_t last;
  };
  for (const auto& c : std::vector<Case>{{65536, 1, 65536}, {65537, 2, 1}, {1, 1, 1}, {200000, 4, 3392}}) {
    auto ps = PartSet::NewFromData(Data(c.size), kBlockPartSizeBytes);
    EXPECT_EQ(ps->Total(), c.parts) << c.size;
    EXPECT_EQ(ps->Count(), c.parts);
    EXPECT_TRUE(ps->IsComplete());
    EXPECT_TRUE(libs::bits::IsFull(ps->BitArray().get()));
    EXPECT_EQ(ps->GetPart(c.parts - 1)->Bytes.size(), c.last);
    EXPECT_EQ(ps->Hash().size(), 32u);
    for (int64_t i = 0; i < c.parts; ++i) EXPECT_TRUE(ps->GetPart(i)->ValidateBasic().has_value());
  }
}

TEST(PartSetTest, ReceiverCollectsPartsInAnyOrder) {
  const auto data = Data(5 * 1000 + 17);
  auto src = PartSet::NewFromData(data, 1000);
  auto dst = PartSet::NewFromHeader(src->Total(), src->Hash());
  EXPECT_EQ(dst->Count(), 0);
  EXPECT_EQ(dst->StringShort(), "(0 of 6)");
  EXPECT_EQ(dst->MarshalJSON(), R"({"count/total":"0/6","parts_bit_array":"______"})");
  EXPECT_THROW(dst->GetReader(), platform::Panic);
  for (int64_t i : {5, 0, 3, 1, 4, 2}) {
    auto r = dst->AddPart(src->GetPart(i));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    // A second copy of the same part is not added and not an error.
    auto again = dst->AddPart(src->GetPart(i));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(dst->IsComplete());
  EXPECT_EQ(dst->MarshalJSON(), R"({"count/total":"6/6","parts_bit_array":"xxxxxx"})");
  platform::Bytes back(data.size() + 100);
  auto reader = dst->GetReader();
  auto res = reader.Read(back);  // crosses every part boundary in one call
  EXPECT_EQ(res.n, data.size());
  EXPECT_TRUE(res.eof);
  back.resize(res.n);
  EXPECT_EQ(back, data);
}

TEST(PartSetTest, ReaderReportsEndOfDataAfterTheLastByte) {
  const auto data = Data(2500);
  auto ps = PartSet::NewFromData(data, 1000);
  auto reader = ps->GetReader();
  platform::Bytes buf(1500);
  auto r1 = reader.Read(buf);
  EXPECT_EQ(r1.n, 1500u);
  EXPECT_FALSE(r1.eof);
  buf.resize(1000);
  auto r2 = reader.Read(buf);
  EXPECT_EQ(r2.n, 1000u);
  EXPECT_FALSE(r2.eof);
  EXPECT_EQ(buf, platform::Bytes(data.begin() + 1500, data.end()));
  auto r3 = reader.Read(buf);
  EXPECT_EQ(r3.n, 0u);
  EXPECT_TRUE(r3.eof);
}

TEST(PartSetTest, RefusesBadPartsAndStaysUnchanged) {
  auto src = PartSet::NewFromData(Data(3000), 1000);
  struct Case {
    std::string name;
    std::function<Part()> make;
    const platform::Error* want;
  };
  const std::vector<Case> cases = {
      {"index equal to total", [&] {
         Part p = *src->GetPart(2);
         p.Index = 3;
         return p;
       },
       &ErrPartSetUnexpectedIndex()},
      {"changed bytes", [&] {
         Part p = *src->GetPart(1);
         p.Bytes[0] ^= 1;
         return p;
       },
       &ErrPartSetInvalidProof()},
      {"proof of another part", [&] {
         Part p = *src->GetPart(1);  // valid bytes and proof of part 1, claimed as part 0
         p.Index = 0;
         return p;
       },
       &ErrPartSetInvalidProof()},
  };
  for (const auto& c : cases) {
    auto dst = PartSet::NewFromHeader(src->Total(), src->Hash());
    auto r = dst->AddPart(std::make_shared<Part>(c.make()));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want->Text()) << c.name;
    EXPECT_EQ(dst->Count(), 0) << c.name;
    EXPECT_TRUE(libs::bits::IsEmpty(dst->BitArray().get())) << c.name;
  }
}

TEST(PartSetTest, PartValidityAndText) {
  Part p;
  p.Proof.LeafHash = platform::Bytes(32, 1);
  p.Bytes = platform::Bytes(65536, 0xAB);
  EXPECT_TRUE(p.ValidateBasic().has_value());
  p.Bytes.push_back(0);
  EXPECT_EQ(p.ValidateBasic().error().Text(), "too big: 65537 bytes, max: 65536");
  p.Bytes.resize(3);
  p.Index = -1;
  EXPECT_EQ(p.ValidateBasic().error().Text(), "negative Index");
  p.Index = 0;
  p.Proof.LeafHash.clear();
  EXPECT_EQ(p.ValidateBasic().error().Text(), "wrong Proof: expected LeafHash size to be 32, got 0");
  p.Index = 4;
  p.Proof.Aunts = {platform::Bytes{0x0A, 0x0B}};
  EXPECT_EQ(p.String(), "Part{#4\n  Bytes: ABABAB000000...\n  Proof: SimpleProof{\n    Aunts: [0A0B]\n  }\n}");
  EXPECT_EQ(PartSetStringShort(nullptr), "nil-PartSet");
  EXPECT_EQ(PartSetMarshalJSON(nullptr), "{}");
}

TEST(PartSetTest, ConcurrentAddersCountEachPartOnce) {
  auto src = PartSet::NewFromData(Data(64 * 100), 100);
  auto dst = PartSet::NewFromHeader(src->Total(), src->Hash());
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int64_t i = 0; i < src->Total(); ++i) {
        auto r = dst->AddPart(src->GetPart(i));
        if (r && *r) added++;
        (void)dst->Count();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 64);
  EXPECT_EQ(dst->Count(), 64);
  EXPECT_TRUE(dst->IsComplete());
}

}  // namespace
}  // namespace engine::types
