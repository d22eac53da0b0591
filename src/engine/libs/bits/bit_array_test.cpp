#include "engine/libs/bits/bit_array.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace engine::libs::bits {
namespace {

BitArrayPtr Make(int64_t n, std::initializer_list<int64_t> set) {
  auto a = NewBitArray(n);
  for (int64_t i : set) EXPECT_TRUE(a->SetIndex(i, true));
  return a;
}

std::vector<int64_t> SetBits(const BitArray* a) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < Size(a); ++i) {
    if (a->GetIndex(i)) out.push_back(i);
  }
  return out;
}

TEST(BitArrayTest, AbsentArrayBehavesAsZeroBits) {
  EXPECT_EQ(NewBitArray(0), nullptr);
  EXPECT_EQ(NewBitArray(-3), nullptr);
  EXPECT_EQ(Size(nullptr), 0);
  EXPECT_TRUE(IsEmpty(nullptr));
  EXPECT_TRUE(IsFull(nullptr));
  EXPECT_FALSE(PickRandom(nullptr).has_value());
  EXPECT_FALSE(GetIndex(nullptr, 0));
  EXPECT_FALSE(SetIndex(nullptr, 0, true));
  EXPECT_EQ(String(nullptr), "nil-BitArray");
  EXPECT_EQ(MarshalJSON(nullptr), "null");
  EXPECT_EQ(Or(nullptr, nullptr), nullptr);
  auto b = Make(5, {2});
  auto c = Or(nullptr, b.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(SetBits(c.get()), std::vector<int64_t>{2});
  EXPECT_EQ(And(nullptr, b.get()), nullptr);
  EXPECT_EQ(And(b.get(), nullptr), nullptr);
  EXPECT_EQ(Sub(b.get(), nullptr), nullptr);
  EXPECT_EQ(Not(nullptr), nullptr);
}

TEST(BitArrayTest, SetIndexBeyondEndChangesNothing) {
  auto a = Make(10, {3});
  EXPECT_FALSE(a->SetIndex(10, true));
  EXPECT_FALSE(a->GetIndex(10));
  EXPECT_EQ(SetBits(a.get()), std::vector<int64_t>{3});
  EXPECT_TRUE(a->SetIndex(3, false));
  EXPECT_TRUE(a->IsEmpty());
}

TEST(BitArrayTest, IsFullLooksOnlyAtBitsInRange) {
  auto a = NewBitArray(64);
  for (int i = 0; i < 64; ++i) a->SetIndex(i, true);
  EXPECT_TRUE(a->IsFull());
  auto b = NewBitArray(65);
  for (int i = 0; i < 64; ++i) b->SetIndex(i, true);
  EXPECT_FALSE(b->IsFull());
  b->SetIndex(64, true);
  EXPECT_TRUE(b->IsFull());
  auto c = Make(3, {0, 1, 2});
  EXPECT_TRUE(c->IsFull());
}

TEST(BitArrayTest, CombiningArraysOfDifferentLengths) {
  auto a = Make(10, {1, 9});
  auto b = Make(70, {1, 2, 69});
  auto o = a->Or(b.get());
  EXPECT_EQ(o->Size(), 70);
  EXPECT_EQ(SetBits(o.get()), (std::vector<int64_t>{1, 2, 9}));  // b's second word not merged
  auto n = a->And(b.get());
  EXPECT_EQ(n->Size(), 10);
  EXPECT_EQ(SetBits(n.get()), std::vector<int64_t>{1});
  auto s = a->Sub(b.get());
  EXPECT_EQ(s->Size(), 10);
  EXPECT_EQ(SetBits(s.get()), std::vector<int64_t>{9});
  auto s2 = b->Sub(a.get());
  EXPECT_EQ(s2->Size(), 70);
  EXPECT_EQ(SetBits(s2.get()), (std::vector<int64_t>{2, 69}));
  // Inputs unchanged.
  EXPECT_EQ(SetBits(a.get()), (std::vector<int64_t>{1, 9}));
}

TEST(BitArrayTest, NotSetsUnusedHighBitsOfLastWord) {
  auto a = Make(3, {1});
  auto n = a->Not();
  EXPECT_EQ(SetBits(n.get()), (std::vector<int64_t>{0, 2}));
  EXPECT_FALSE(n->IsEmpty());
  EXPECT_EQ(n->ToRecord().Elems, std::vector<uint64_t>{~uint64_t{2}});
  auto all = Make(3, {0, 1, 2})->Not();
  EXPECT_FALSE(all->IsEmpty());  // the high bits are seen by IsEmpty
  EXPECT_EQ(all->String(), "BA{3:___}");
}

TEST(BitArrayTest, UpdateCopiesCommonWordsAndKeepsLength) {
  auto a = Make(10, {0});
  auto b = Make(100, {5, 80});
  a->Update(b.get());
  EXPECT_EQ(a->Size(), 10);
  EXPECT_EQ(SetBits(a.get()), std::vector<int64_t>{5});
  a->Update(nullptr);
  EXPECT_EQ(SetBits(a.get()), std::vector<int64_t>{5});
}

TEST(BitArrayTest, TextForms) {
  struct Case {
    int64_t bits;
    std::vector<int64_t> set;
    std::string indent;
    std::string want;
  };
  std::vector<Case> cases = {
      {12, {0, 11}, "|", "BA{12:x_________|_x}"},
      {12, {0, 11}, "", "BA{12:x__________x}"},
      {3, {}, "", "BA{3:___}"},
  };
  for (const auto& c : cases) {
    auto a = NewBitArray(c.bits);
    for (int64_t i : c.set) a->SetIndex(i, true);
    EXPECT_EQ(a->StringIndented(c.indent), c.want);
  }
  // Lines break after every 100 bits; extra indents after every 10 and 50.
  auto big = NewBitArray(101);
  std::string s = big->StringIndented("/");
  std::string run10(10, '_');
  std::string line = run10 + "/" + run10 + "/" + run10 + "/" + run10 + "/" + run10 + "//" +
                     run10 + "/" + run10 + "/" + run10 + "/" + run10 + "/" + run10;
  // The indents of bit 99 start the second line; lines are joined with the indent.
  EXPECT_EQ(s, "BA{101:" + line + "///_}");
}

TEST(BitArrayTest, BytesAreLittleEndianWordsCut) {
  auto a = Make(12, {0, 9, 11});
  EXPECT_EQ(a->Bytes(), (std::vector<uint8_t>{0x01, 0x0A}));
  auto b = Make(70, {64, 69});
  auto bytes = b->Bytes();
  ASSERT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[8], 0x21);
}

TEST(BitArrayTest, JsonRoundTripAndErrors) {
  auto a = Make(3, {1});
  EXPECT_EQ(a->MarshalJSON(), R"("_x_")");
  auto back = BitArrayFromJSON(R"("_x_")");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->Size(), 3);
  EXPECT_EQ(SetBits(back->get()), std::vector<int64_t>{1});

  for (std::string_view bad : {R"("_y_")", R"(_x_)", R"("_x_" )", R"(3)", R"(")"}) {
    auto r = BitArrayFromJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(),
              std::string(R"(bitArray in JSON should be a string of format "\\A\"([_x]*)\"\\z" but got )") +
                  std::string(bad));
  }
  // A failed read leaves the receiver as it was.
  EXPECT_FALSE(a->UnmarshalJSON(R"("q")").has_value());
  EXPECT_EQ(a->MarshalJSON(), R"("_x_")");

  for (std::string_view empty : {"null", R"("")"}) {
    auto z = BitArrayFromJSON(empty);
    ASSERT_TRUE(z.has_value());
    ASSERT_NE(*z, nullptr);  // present, 0 bits
    EXPECT_EQ((*z)->Size(), 0);
    EXPECT_TRUE((*z)->IsEmpty());
    EXPECT_TRUE((*z)->IsFull());
    EXPECT_FALSE((*z)->PickRandom().has_value());
  }
}

TEST(BitArrayTest, RecordRoundTripRefusesInconsistentWords) {
  auto a = Make(70, {3, 68});
  auto rec = a->ToRecord();
  EXPECT_EQ(rec.Bits, 70);
  ASSERT_EQ(rec.Elems.size(), 2u);
  auto back = BitArray::FromRecord(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(SetBits(back->get()), (std::vector<int64_t>{3, 68}));
  EXPECT_FALSE(BitArray::FromRecord({70, {1}}).has_value());
  EXPECT_FALSE(BitArray::FromRecord({-1, {}}).has_value());
  auto zero = BitArray::FromRecord({0, {}});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, nullptr);
}

TEST(BitArrayTest, PickRandomChoosesOnlySetBitsAndReachesEach) {
  auto a = Make(200, {3, 77, 150});
  std::set<int64_t> seen;
  for (int i = 0; i < 300; ++i) {
    auto p = a->PickRandom();
    ASSERT_TRUE(p.has_value());
    seen.insert(*p);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{3, 77, 150}));
  EXPECT_FALSE(NewBitArray(5)->PickRandom().has_value());
}

TEST(BitArrayTest, ConcurrentCrossCombinationDoesNotDeadlock) {
  auto a = NewBitArray(128);
  auto b = NewBitArray(128);
  std::thread t1([&] {
    for (int i = 0; i < 2000; ++i) {
      a->SetIndex(i % 128, true);
      a->Update(b->Or(a.get()).get());
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < 2000; ++i) {
      b->SetIndex((i * 7) % 128, true);
      b->Update(a->Sub(b.get()).get());
      (void)a->Or(a.get());  // an array combined with itself
    }
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a->Size(), 128);
}

}  // namespace
}  // namespace engine::libs::bits
