#include "platform/chunker/chunker.h"
#include "platform/chunker/byte_at_a_time.h"
#include "platform/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace platform::chunker {
namespace {

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<Bytes> All(Splitter& s) {
  std::vector<Bytes> out;
  for (;;) {
    auto c = s.NextBytes();
    EXPECT_TRUE(c.has_value());
    if (!c || !*c) return out;
    out.push_back(std::move(**c));
  }
}

std::vector<size_t> Sizes(const std::vector<Bytes>& cs) {
  std::vector<size_t> out;
  for (const auto& c : cs) out.push_back(c.size());
  return out;
}

std::shared_ptr<Reader> Mem(Bytes b) { return std::make_shared<BytesReader>(std::move(b)); }

TEST(Chunker, FixedSizeChunks) {
  struct Case {
    size_t input, size;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {{10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {0, 4, {}}, {3, 4, {3}}};
  for (const Case& c : cases) {
    auto s = NewSizeSplitter(Mem(RandomBytes(c.input, 1)), static_cast<int64_t>(c.size));
    EXPECT_EQ(Sizes(All(*s)), c.chunks) << c.input << "/" << c.size;
    EXPECT_FALSE(s->NextBytes().value().has_value());  // stays at the end
  }
}

TEST(Chunker, SplitterTexts) {
  Bytes data = RandomBytes(600000, 2);
  struct Ok {
    std::string spec;
    size_t first;  // size of the first chunk, 0 when content-defined
  };
  const Ok oks[] = {{"", 262144},      {"default", 262144},     {"size-262144", 262144},
                    {"size-1", 1},     {"size-1048576", 600000}, {"rabin", 0},
                    {"rabin-65536", 0}, {"rabin-16384-65536-131072", 0},
                    {"rabin-min:16384-avg:65536-max:131072", 0}, {"buzhash", 0}};
  for (const Ok& c : oks) {
    SCOPED_TRACE(c.spec);
    auto s = FromString(Mem(data), c.spec);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto first = (*s)->NextBytes().value();
    ASSERT_TRUE(first.has_value());
    if (c.first) {
      EXPECT_EQ(first->size(), c.first);
    }
  }
  struct Bad {
    std::string spec, error;
  };
  const Bad bads[] = {
      {"size-0", "chunker size must be greater than 0"},
      {"size--5", "chunker size must be greater than 0"},
      {"size-1048577", "chunker parameters may not exceed the maximum chunk size of 1048576"},
      {"size-abc", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"size-", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"rabin-1-2", "incorrect format (expected 'rabin-[min]-[avg]-[max]')"},
      {"rabin-8-64-128", "rabin min must be greater than 16"},
      {"rabin-64-64-128", "incorrect format: rabin-min must be smaller than rabin-avg"},
      {"rabin-32-128-128", "incorrect format: rabin-avg must be smaller than rabin-max"},
      {"rabin-32-64-2000000",
       "chunker parameters may not exceed the maximum chunk size of 1048576"},
      {"rabin-2000000", "chunker parameters may not exceed the maximum chunk size of 1048576"},
      {"rabin-max:32-avg:64-min:128", "incorrect format: label must be min"},
      {"rabin-x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"fixed-4", "unrecognized chunker option: fixed-4"},
      {"Size-4", "unrecognized chunker option: Size-4"},
  };
  for (const Bad& c : bads) {
    SCOPED_TRACE(c.spec);
    auto s = FromString(Mem(data), c.spec);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(Chunker, ContentDefinedBoundariesSurviveAnInsertion) {
  Bytes data = RandomBytes(3 << 20, 3);
  Bytes edited = data;
  edited.insert(edited.begin() + 1000, {1, 2, 3, 4, 5, 6, 7});
  for (std::string spec : {"rabin-16384-65536-131072", "buzhash"}) {
    SCOPED_TRACE(spec);
    auto a = All(*FromString(Mem(data), spec).value());
    auto b = All(*FromString(Mem(edited), spec).value());
    Bytes joined;
    for (const auto& c : a) {
      if (spec[0] == 'r') {
        EXPECT_LE(c.size(), 131072u);
      } else {
        EXPECT_LE(c.size(), size_t{512} << 10);
      }
      joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_GT(a.size(), 3u);
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      EXPECT_GE(a[i].size(), spec[0] == 'r' ? 16384u : size_t{128} << 10);
    }
    // Only the chunks near the edit change: the rest are the same bytes.
    std::set<Bytes> before(a.begin(), a.end());
    size_t shared = 0;
    for (const auto& c : b) shared += before.count(c);
    EXPECT_GE(shared + 2, a.size());
    // The same input cuts the same way every time.
    EXPECT_EQ(All(*FromString(Mem(data), spec).value()), a);
  }
}

// Hands out its bytes a few at a time, so that chunks cross many reads.
class DribbleReader final : public Reader {
 public:
  explicit DribbleReader(Bytes b) : data_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + (pos_ * 7919) % 9000});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

// Where the content-defined splitters cut decides the CIDs of everything added with them, so
// the cut points are pinned: a count and an FNV-1a digest of the chunk sizes for fixed inputs
// (a run of zeros, then random bytes), whatever size the reader's pieces have.
TEST(Chunker, ContentDefinedCutPointsArePinned) {
  Bytes data(1 << 20, 0);
  Bytes rnd = RandomBytes(7 << 20, 11);
  data.insert(data.end(), rnd.begin(), rnd.end());
  struct Case {
    std::string spec;
    size_t count;
    uint64_t digest;
  };
  const std::vector<Case> cases = {
      {"rabin", 30, 1802913075626516260ull},
      {"rabin-16384-65536-131072", 117, 1499203898806307972ull},
      {"rabin-min:100-avg:1000-max:5000", 6794, 3891518836700424539ull},
      {"rabin-17-64-128", 114485, 17755062326567070165ull},
      {"buzhash", 35, 7183781602417224308ull},
  };
  auto digest = [](const std::vector<size_t>& sizes) {
    uint64_t h = 1469598103934665603ull;
    for (size_t s : sizes) {
      for (int i = 0; i < 8; ++i) {
        h ^= (s >> (8 * i)) & 0xff;
        h *= 1099511628211ull;
      }
    }
    return h;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto whole = Sizes(All(*FromString(Mem(data), c.spec).value()));
    auto dribbled = Sizes(All(*FromString(std::make_shared<DribbleReader>(data), c.spec).value()));
    EXPECT_EQ(dribbled, whole);
    EXPECT_EQ(whole.size(), c.count);
    EXPECT_EQ(digest(whole), c.digest);
  }
}

// Hands out its bytes in pieces of sizes drawn from a seeded generator (1 to `maxPiece`), and
// fails with "disk on fire" once `failAt` bytes are out.
class PiecesReader final : public Reader {
 public:
  PiecesReader(Bytes b, uint32_t seed, size_t maxPiece, size_t failAt = SIZE_MAX)
      : data_(std::move(b)), rng_(seed), maxPiece_(maxPiece), failAt_(failAt) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= failAt_) return Err("disk on fire");
    size_t n = std::uniform_int_distribution<size_t>(1, maxPiece_)(rng_);
    n = std::min({n, buf.size(), data_.size() - pos_, failAt_ - pos_});
    if (n == 0) return n;
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::mt19937 rng_;
  size_t maxPiece_, failAt_, pos_ = 0;
};

// Inputs whose cut points are easy to get subtly wrong: random bytes; a long run of zeros
// (Rabin's fingerprint stays 0 there and never cuts, so chunks end at max); two symbols only;
// a short period that repeats.
Bytes Input(int kind, size_t n, uint32_t seed) {
  Bytes b = RandomBytes(n, seed);
  switch (kind) {
    case 1:
      std::fill(b.begin(), b.begin() + static_cast<ptrdiff_t>(n / 2), 0);
      break;
    case 2:
      for (auto& x : b) x &= 1;
      break;
    case 3:
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i % 1000) * 7);
      break;
  }
  return b;
}

// The splitters cut where the plain byte-at-a-time rule does, for every size setting (powers
// of two and others, a minimum below the window, cuts at min and at max), every kind of input
// (empty, shorter than the window, longer than many lanes), and reads of any size.
TEST(Chunker, ContentDefinedCutsMatchTheByteAtATimeRule) {
  struct Sizes3 {
    size_t min, avg, max;
  };
  const Sizes3 settings[] = {
      {87381, 262144, 393216},   // the default
      {16384, 65536, 131072},
      {17, 64, 128},             // cuts at min and at max are common
      {20, 32, 40},              // a minimum below the window: cuts while warming
      {64, 4096, 1 << 20},       // many lanes before a cut, cuts in every lane
      {100, 1000, 5000},         // not a power of two: the remainder by division
      {1000, 3000, 1 << 20},     // the same, with lanes
      {65, 16384, 1 << 20},
      {5000, 8192, 9000},
  };
  // The splitter reads ahead in regions of a few MiB: lengths just past one and two of them
  // end with a short region. Its first buffer holds 64 KiB and grows to a region when the
  // stream goes on: lengths around it end just before, at and after the growth.
  const size_t lengths[] = {0,     1,     63,     64,      65,      4097,
                            65535, 65536, 65537,  300000,  3 << 20, (2 << 20) + 1000,
                            (4 << 20) + 5};
  const size_t pieces[] = {1 << 20, 1, 4095, 70000};
  uint32_t seed = 100;
  for (const Sizes3& z : settings) {
    for (size_t n : lengths) {
      // Tiny and odd pieces only over shorter inputs, to keep the test quick.
      for (size_t piece : pieces) {
        if ((piece == 1 && n > 300000) || (piece == 4095 && n > (1 << 20))) continue;
        const int kind = static_cast<int>(seed % 4);
        Bytes data = Input(kind, n, ++seed);
        SCOPED_TRACE(::testing::Message() << z.min << "-" << z.avg << "-" << z.max << " len " << n
                                          << " kind " << kind << " pieces " << piece);
        auto want = byte_at_a_time::RabinCuts(data, z.min, z.avg, z.max);
        auto s = NewRabinMinMax(std::make_shared<PiecesReader>(data, seed, piece),
                                static_cast<int64_t>(z.min), static_cast<int64_t>(z.avg),
                                static_cast<int64_t>(z.max));
        auto got = All(*s);
        ASSERT_EQ(Sizes(got), want);
        Bytes joined;
        for (const auto& c : got) joined.insert(joined.end(), c.begin(), c.end());
        ASSERT_EQ(joined, data);
      }
    }
  }
  // Zeros never cut, so every chunk has the largest size; 2^21 + 1 is a multiple of 129 and of
  // 5419, so with those largest sizes a read-ahead region of 2 MiB ends one byte short of a
  // chunk, which must wait for the next region.
  for (const Sizes3& z : {Sizes3{17, 64, 129}, Sizes3{100, 1000, 5419}}) {
    SCOPED_TRACE(::testing::Message() << "zeros, max " << z.max);
    Bytes zeros(3 << 20, 0);
    auto s = NewRabinMinMax(std::make_shared<PiecesReader>(zeros, 1, 1 << 20),
                            static_cast<int64_t>(z.min), static_cast<int64_t>(z.avg),
                            static_cast<int64_t>(z.max));
    EXPECT_EQ(Sizes(All(*s)), byte_at_a_time::RabinCuts(zeros, z.min, z.avg, z.max));
  }
  for (int kind = 0; kind < 4; ++kind) {
    for (size_t piece : {size_t{1} << 20, size_t{65537}}) {
      SCOPED_TRACE(::testing::Message() << "buzhash kind " << kind << " pieces " << piece);
      Bytes data = Input(kind, 5 << 20, ++seed);
      auto s = NewBuzhash(std::make_shared<PiecesReader>(data, seed, piece));
      EXPECT_EQ(Sizes(All(*s)), byte_at_a_time::BuzhashCuts(data));
    }
  }
}

// Reading ahead must not move a read error: the chunks that end before it come out first, then
// the error, then the end. A splitter left with work ahead in flight goes away cleanly.
TEST(Chunker, ReadErrorsComeAfterTheChunksBeforeThem) {
  Bytes data = Input(0, 6 << 20, 7);
  struct Case {
    std::string spec;
    size_t failAt;
  };
  const Case cases[] = {{"rabin", 0},          {"rabin", 100},     {"rabin", 300000},
                        {"rabin", 3000007},     {"rabin-17-64-128", 1 << 20},
                        {"rabin-100-1000-5000", 2500000}, {"buzhash", 4000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.spec << " fails at " << c.failAt);
    Bytes prefix(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.failAt));
    std::vector<size_t> want;
    if (c.spec == "buzhash") {
      want = byte_at_a_time::BuzhashCuts(prefix, true);
    } else if (c.spec == "rabin") {
      want = byte_at_a_time::RabinCuts(prefix, 87381, 262144, 393216, true);
    } else if (c.spec == "rabin-17-64-128") {
      want = byte_at_a_time::RabinCuts(prefix, 17, 64, 128, true);
    } else {
      want = byte_at_a_time::RabinCuts(prefix, 100, 1000, 5000, true);
    }
    auto s = FromString(std::make_shared<PiecesReader>(data, 1, 200000, c.failAt), c.spec).value();
    std::vector<size_t> got;
    for (;;) {
      auto chunk = s->NextBytes();
      if (!chunk) {
        EXPECT_EQ(chunk.error().Text(), "disk on fire");
        break;
      }
      ASSERT_TRUE(chunk->has_value()) << "ended without the error";
      got.push_back((*chunk)->size());
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(s->NextBytes().value().has_value());
  }
  for (std::string spec : {"rabin", "rabin-17-64-128", "buzhash"}) {
    auto s = FromString(std::make_shared<BytesReader>(data), spec).value();
    ASSERT_TRUE(s->NextBytes().value().has_value());
  }
}

TEST(Chunker, ReadsFilesAndPassesReadErrors) {
  platform::testing::TempDir dir;
  auto path = dir.path / "data";
  Bytes data = RandomBytes(1000, 4);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 1000);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto s = NewSizeSplitter(std::make_shared<FdReader>(fd), 300);
  EXPECT_EQ(Sizes(All(*s)), (std::vector<size_t>{300, 300, 300, 100}));
  ::close(fd);

  class Failing final : public Reader {
   public:
    Result<size_t> Read(std::span<uint8_t>) override { return Err("disk on fire"); }
  };
  for (std::string spec : {"size-10", "rabin", "buzhash"}) {
    auto f = FromString(std::make_shared<Failing>(), spec).value();
    EXPECT_EQ(f->NextBytes().error().Text(), "disk on fire");
    EXPECT_FALSE(f->NextBytes().value().has_value());
  }
}

}  // namespace
}  // namespace platform::chunker
