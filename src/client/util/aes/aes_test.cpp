#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "client/util/aes/crypt.h"
#include "client/util/aes/video_cipher.h"

namespace client::util::aes {
namespace {

namespace fs = std::filesystem;

const std::string kGroup = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class AesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("aes_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

std::string Sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

TEST_F(AesFiles, VideoCopyMatchesTheFormatAndUndoesItself) {
  std::string big;
  for (int i = 0; i < 600000; ++i) big += static_cast<char>(i % 251);
  std::ofstream(dir_ / "big.mp4", std::ios::binary) << big;
  std::ofstream(dir_ / "small.mp4", std::ios::binary) << "hello video";

  ASSERT_TRUE(CopyVideoCipher((dir_ / "big.mp4").string(), (dir_ / "big.cmp4").string(), kGroup));
  std::string enc = Read(dir_ / "big.cmp4");
  ASSERT_EQ(enc.size(), big.size());
  // Vector made with an independent AES-CTR implementation.
  EXPECT_EQ(Sha256Hex(enc), "e92a602f0990bdbb7820fa12f3e4b8757e78b084bcd38226487a0363a670264f");
  EXPECT_EQ(enc.substr(kVideoCipherHeader), big.substr(kVideoCipherHeader));

  ASSERT_TRUE(CopyVideoCipher((dir_ / "small.mp4").string(), (dir_ / "small.cmp4").string(), kGroup));
  std::string small = Read(dir_ / "small.cmp4");
  std::string hex;
  for (unsigned char c : small) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(hex, "d8e478b0e5363066b6d908");

  ASSERT_TRUE(CopyVideoCipher((dir_ / "big.cmp4").string(), (dir_ / "back.mp4").string(), kGroup));
  EXPECT_EQ(Read(dir_ / "back.mp4"), big);
}

TEST_F(AesFiles, VideoCopyRefusalsLoseNothing) {
  std::ofstream(dir_ / "a.mp4") << "data";
  std::ofstream(dir_ / "exists.cmp4") << "keep me";
  auto shortGroup = CopyVideoCipher((dir_ / "a.mp4").string(), (dir_ / "x.cmp4").string(), "abc");
  EXPECT_FALSE(shortGroup.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "x.cmp4"));
  EXPECT_FALSE(CopyVideoCipher((dir_ / "a.mp4").string(), (dir_ / "exists.cmp4").string(), kGroup));
  EXPECT_EQ(Read(dir_ / "exists.cmp4"), "keep me");
  EXPECT_FALSE(CopyVideoCipher((dir_ / "missing.mp4").string(), (dir_ / "y.cmp4").string(), kGroup));
  EXPECT_FALSE(CopyVideoCipher(dir_.string(), (dir_ / "z.cmp4").string(), kGroup));
  EXPECT_FALSE(fs::exists(dir_ / "z.cmp4"));
}

TEST_F(AesFiles, AStoppedVideoCopyEndsAtOnceAndLeavesNoPartialFile) {
  // A video of tens of MiB, so a copy has many chunks to stop between.
  const uint64_t size = 48ull << 20;
  std::string big(size, '\0');
  uint32_t x = 7;
  for (auto& ch : big) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  std::ofstream(dir_ / "big.mp4", std::ios::binary) << big;
  const fs::path dst = dir_ / "big.cmp4";

  // When to stop, judged from what has reached the destination when the copy asks.
  struct Case {
    const char* name;
    std::function<bool(uint64_t written)> stopAt;
    bool stops;
    uint64_t writtenAtStop;  // what the destination held when the copy saw the stop
  } cases[] = {
      {"never", [](uint64_t) { return false; }, false, 0},
      {"before anything is written", [](uint64_t) { return true; }, true, 0},
      {"part-way", [](uint64_t w) { return w >= (8ull << 20); }, true, 8ull << 20},
      {"with every byte written, before the sync", [&](uint64_t w) { return w == size; }, true, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dst);
    int asksAfterStop = 0;
    bool said = false;
    uint64_t writtenAtStop = 0;
    auto r = CopyVideoCipher((dir_ / "big.mp4").string(), dst.string(), kGroup, [&] {
      if (said) {
        ++asksAfterStop;
        return true;
      }
      std::error_code ec;
      const uint64_t w = fs::exists(dst, ec) ? fs::file_size(dst, ec) : 0;
      said = c.stopAt(w);
      if (said) writtenAtStop = w;
      return said;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (!c.stops) {
      EXPECT_EQ(*r, CopyEnd::kDone);
      EXPECT_EQ(fs::file_size(dst), size);
      EXPECT_EQ(Read(dst).substr(kVideoCipherHeader), big.substr(kVideoCipherHeader));
      continue;
    }
    EXPECT_EQ(*r, CopyEnd::kStopped);
    // It returned at the first ask that said stop: not one more chunk was read or written.
    EXPECT_EQ(asksAfterStop, 0);
    // The copy asks between chunks, so it saw the stop as soon as the condition held.
    EXPECT_EQ(writtenAtStop, c.writtenAtStop);
    EXPECT_FALSE(fs::exists(dst));
  }
  EXPECT_EQ(Read(dir_ / "big.mp4"), big);
}

TEST_F(AesFiles, CryptKeyIsCreatedOnceAndReused) {
  auto c1 = Crypt::Open(dir_.string());
  ASSERT_TRUE(c1.has_value()) << c1.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "crypt.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto text = c1->Encrypt(platform::AsBytes("secret pwd"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_NE(*text, c1->Encrypt(platform::AsBytes("secret pwd")).value());  // fresh nonce

  auto c2 = Crypt::Open(dir_.string());  // a later start reads the same key
  ASSERT_TRUE(c2.has_value());
  auto plain = c2->Decrypt(*text);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(platform::ToString(*plain), "secret pwd");
  EXPECT_EQ(platform::ToString(c2->Decrypt(c2->Encrypt({}).value()).value()), "");
}

TEST_F(AesFiles, CryptRefusesDamagedInput) {
  auto c = Crypt::Open(dir_.string());
  ASSERT_TRUE(c.has_value());
  std::string text = c->Encrypt(platform::AsBytes("pwd123")).value();
  std::string flipped = text;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, std::string("not base64!"), std::string("AAAA"),
                                 text.substr(0, text.size() - 4), std::string("")}) {
    EXPECT_FALSE(c->Decrypt(bad).has_value()) << bad;
  }
  // A key file of the wrong size is refused, not replaced.
  fs::path other = dir_ / "other";
  fs::create_directory(other);
  std::ofstream(other / "crypt.key") << "short";
  EXPECT_FALSE(Crypt::Open(other.string()).has_value());
  std::ifstream in(other / "crypt.key");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "short");
}

}  // namespace
}  // namespace client::util::aes
