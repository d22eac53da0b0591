// The cat command through the HTTP API of an offline node.
#include "ipfs/core/commands/cat.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/unixfs/testnode.h"

namespace ipfs::core::commands {
namespace {

using testnode::DirOf;
using testnode::FileOf;

class CatApi : public ::testing::Test {
 protected:
  // The "/ipfs/..." path of an add of `n`.
  std::string Add(std::shared_ptr<files::Node> n, std::string chunker = "size-262144") {
    httpapi::AddSettings s;
    s.Chunker = std::move(chunker);
    auto r = node.api->Unixfs().Add(platform::concurrency::Background(), std::move(n), s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? "/ipfs/" + r->cid.String() : "";
  }

  testnode::Node node{{{"cat", CatCmd()}}};
};

TEST_F(CatApi, OffsetAndLengthAcrossFiles) {
  const std::string a = "0123456789";
  const std::string b = "abcdefghijklmnopqrst";
  const std::string pa = Add(FileOf(a)), pb = Add(FileOf(b));
  const std::string dir = Add(DirOf({{"sub", DirOf({})}}));
  const std::string missing = "/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5p";
  struct Case {
    const char* name;
    std::string query;
    std::string body;
  } cases[] = {
      {"offset and length", "arg=" + pa + "&arg=" + pb + "&offset=5&length=10", "56789abcde"},
      {"offset into the second", "arg=" + pa + "&arg=" + pb + "&offset=15", "fghijklmnopqrst"},
      {"offset at the first's end", "arg=" + pa + "&arg=" + pb + "&offset=10", b},
      {"offset beyond all", "arg=" + pa + "&arg=" + pb + "&offset=100", ""},
      {"length 0 resolves nothing", "arg=" + missing + "&length=0", ""},
      {"length reached in the first", "arg=" + pa + "&arg=" + missing + "&length=4", "0123"},
      {"whole files", "arg=" + pa + "&arg=" + pb, a + b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = node.Post("/api/v0/cat?" + c.query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("X-Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(CatApi, SeeksInsideLargeFiles) {
  std::string big;
  for (int i = 0; big.size() < 1 << 20; ++i) big += std::to_string(i * 7919) + ",";
  const std::string p = Add(FileOf(big), "size-1000");
  auto r = node.Post("/api/v0/cat?arg=" + p + "&offset=123457&length=5000");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, big.substr(123457, 5000));
  auto tail = node.Post("/api/v0/cat?arg=" + p + "&offset=" + std::to_string(big.size() - 3));
  EXPECT_EQ(tail.body, big.substr(big.size() - 3));
}

// A large file leaves in pieces of about a block each, not in thousands of small writes, and
// its bytes, head and end are those of every byte stream: the length announced, no trailer
// value after a clean end.
TEST_F(CatApi, LargeFileLeavesInBlockSizedPieces) {
  std::string big(3 * 262144 + 12345, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string p = Add(FileOf(big));
  auto r = node.PostRaw("/api/v0/cat?arg=" + p);
  EXPECT_NE(r.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("X-Stream-Output: 1\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("X-Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos)
      << r.head;
  EXPECT_NE(r.head.find("Trailer: X-Stream-Error\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  // Four blocks: a piece each, give or take the first one's split at the head.
  EXPECT_LE(r.chunks.size(), 6u);
  EXPECT_EQ(r.trailer, "\r\n");
  // An offset inside a block: the same bytes, still in large pieces.
  auto mid = node.PostRaw("/api/v0/cat?arg=" + p + "&offset=100000");
  EXPECT_TRUE(mid.body == big.substr(100000));
  EXPECT_LE(mid.chunks.size(), 6u);
}

TEST_F(CatApi, SymlinkIsItsTarget) {
  const std::string d = Add(DirOf({{"ln", std::make_shared<files::Symlink>("../target/file")}}));
  auto r = node.Post("/api/v0/cat?arg=" + d + "/ln&offset=3");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "target/file");
}

TEST_F(CatApi, RefusalsBeforeAnyByte) {
  const std::string pa = Add(FileOf("0123456789"));
  const std::string dir = Add(DirOf({{"x", FileOf("x")}}));
  struct Case {
    const char* name;
    std::string query;
    std::string message;
  } cases[] = {
      {"negative offset", "arg=" + pa + "&offset=-1", "cannot specify negative offset"},
      {"negative length", "arg=" + pa + "&length=-1", "cannot specify negative length"},
      {"directory after a file", "arg=" + pa + "&arg=" + dir, "this dag node is a directory"},
      {"not a path", "arg=nonsense", "invalid path"},
      {"offset not a number", "arg=" + pa + "&offset=1e99", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = node.Post("/api/v0/cat?" + c.query);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_EQ(r.body.find("0123"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace ipfs::core::commands
