#include "platform/chunker/chunker.h"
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
