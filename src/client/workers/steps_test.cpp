// The workers' parts that stand alone: progress figures, the contribution split, the password
// group, the copy's file tree, the screenshots (with the real video tool) and the address book.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/ipfs/api/api_client.h"
#include "client/util/video/video.h"
#include "client/workers/background.h"
#include "client/workers/contribute.h"
#include "client/workers/progress.h"
#include "client/workers/publish_steps.h"
#include "platform/process/process.h"
#include "platform/testing/temp_dir.h"

namespace client::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(WorkerProgress, FiguresTable) {
  struct Case {
    int64_t now, total, delta;
    std::chrono::milliseconds elapsed;
    Figures want;
  } cases[] = {
      {0, 0, 0, 1000ms, {0, 0, 0}},                      // total unknown
      {500, 1000, 500, 1000ms, {500, 500, 1}},           // half, 500 B/s, 1 s left
      {999, 1000, 999, 2000ms, {999, 499, 1}},           // rounded down, left rounded up
      {1500, 1000, 10, 1000ms, {1000, 10, 0}},           // more than the total: capped
      {100, 1000, 0, 1000ms, {100, 0, 0}},               // stalled: no time left is claimed
      {INT64_MAX - 1, INT64_MAX, INT64_MAX / 2, 1000ms,  // no overflow near the top
       {999, INT64_MAX / 2 * 1 + 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + "/" + std::to_string(c.total));
    auto f = Measure(c.now, c.total, c.delta, c.elapsed);
    EXPECT_EQ(f.process, c.want.process);
    EXPECT_EQ(f.speed, c.want.speed);
    EXPECT_EQ(f.left, c.want.left);
  }
  EXPECT_EQ(PerMille(-5, 100), 0);
}

TEST(WorkerContribution, SplitTable) {
  const std::map<std::string, std::string> supplied = {
      {"b1", "zulnB"}, {"b2", "zulnB"}, {"b3", "zulnA"}, {"b4", ""}, {"b5", "zulnC"}, {"b6", "zulnC"}};
  SupplierLookup lookup = [&](const std::string& cid) -> std::optional<std::string> {
    auto it = supplied.find(cid);
    if (it == supplied.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::vector<std::string> blocks;
    std::string want;
  } cases[] = {
      {{}, ""},
      // Nothing came over the block exchange: all the creator's.
      {{"root", "x", "y"}, "creator:1000"},
      // An empty supplier text counts for the creator too.
      {{"b4"}, "creator:1000"},
      // 2 of 3 and 1 of 3: 666 + 333 = 999, the remainder to the account with most blocks.
      {{"b1", "b2", "b3"}, "zulnA:333-zulnB:667"},
      // A tie of most blocks: the first in byte order takes the remainder (zulnB < zulnC).
      {{"b1", "b2", "b5", "b6", "root", "b3"}, "creator:166-zulnA:166-zulnB:335-zulnC:333"},
      // 1 block of 1001 rounds to 0 and is left out; the sum stays 1000.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SplitContribution(c.blocks, lookup, "creator"), c.want);
  }
  std::vector<std::string> many(1000, "root");
  many.push_back("b3");
  EXPECT_EQ(SplitContribution(many, lookup, "creator"), "creator:1000");
  // Without a record at all.
  EXPECT_EQ(SplitContribution({"a", "b"}, {}, "zulnX"), "zulnX:1000");
}

TEST(WorkerPublish, PasswordGroupIsSixtyFourCharactersOfTheAlphabetAndFresh) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 50; ++i) {
    auto g = NewPasswordGroup();
    ASSERT_EQ(g.size(), 64u);
    for (char c : g) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << g;
      chars.insert(c);
    }
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
  // 3200 draws reach every one of the 62 characters (a skewed mapping would miss the last ones).
  EXPECT_EQ(chars.size(), 62u);
}

TEST(WorkerPublish, FileTreeOfFileAndFolder) {
  platform::testing::TempDir dir{"wtree"};
  fs::create_directories(dir.path / "f" / "sub");
  std::ofstream(dir.path / "f" / "b.cmp4") << std::string(10, 'b');
  std::ofstream(dir.path / "f" / "a.txt") << std::string(3, 'a');
  std::ofstream(dir.path / "f" / "sub" / "c") << std::string(5, 'c');
  auto t = FileTree((dir.path / "f").string());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->is_dir);
  EXPECT_EQ(t->name, "f");
  EXPECT_EQ(t->size, 18);
  ASSERT_EQ(t->content.size(), 3u);
  EXPECT_EQ(t->content[0].name, "a.txt");
  EXPECT_EQ(t->content[1].name, "b.cmp4");
  EXPECT_EQ(t->content[1].size, 10);
  EXPECT_EQ(t->content[2].name, "sub");
  EXPECT_TRUE(t->content[2].is_dir);
  EXPECT_EQ(t->content[2].size, 5);
  auto one = FileTree((dir.path / "f" / "a.txt").string());
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->is_dir);
  EXPECT_EQ(one->size, 3);
  EXPECT_FALSE(FileTree((dir.path / "none").string()));
}

// A short test video made with the video tool itself.
bool MakeVideo(const fs::path& out, int seconds) {
  auto r = platform::process::Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=640x360:rate=10:duration=" + std::to_string(seconds),
                                             "-pix_fmt", "yuv420p", out.string()});
  return r && r->exit_code == 0 && fs::exists(out);
}

TEST(WorkerPublish, ScreenshotsAreFourFramesOfWidth480) {
  platform::testing::TempDir dir{"wshots"};
  util::video::SetToolPath("ffmpeg");
  const fs::path video = dir.path / "v.mp4";
  ASSERT_TRUE(MakeVideo(video, 4));
  auto secs = VideoSeconds(video.string());
  ASSERT_TRUE(secs) << secs.error().Text();
  EXPECT_NEAR(*secs, 4.0, 0.5);
  auto shots = TakeScreenshots(video.string(), (dir.path / "shots").string());
  ASSERT_TRUE(shots) << shots.error().Text();
  ASSERT_EQ(shots->size(), 4u);
  for (const auto& s : *shots) {
    auto probe = platform::process::Run("ffmpeg", {"-hide_banner", "-i", s});
    ASSERT_TRUE(probe);
    EXPECT_NE(probe->output.find("480x270"), std::string::npos) << probe->output;
    EXPECT_EQ(ReadFile(s).substr(0, 2), "\xFF\xD8");  // JPEG
  }
  // Not a video: the error, and no frame claimed.
  std::ofstream(dir.path / "x.mp4") << "not a video";
  EXPECT_FALSE(TakeScreenshots((dir.path / "x.mp4").string(), (dir.path / "shots2").string()));
}

TEST(WorkerAddressBook, MergeNewestFirstOncePerPeerAtMostTheCap) {
  std::vector<ipfs::api::SwarmPeer> peers = {
      {"P1", "/ip4/1.1.1.1/tcp/1", 0, 0}, {"P2", "/ip4/2.2.2.2/udp/2/quic", 0, 0}, {"P1", "/ip4/9.9.9.9/tcp/9", 0, 0}};
  std::vector<BookEntry> saved = {{"P2", "/ip4/old/tcp/1", "/ip4/old/tcp/1/p2p/P2"},
                                  {"P3", "/ip4/3.3.3.3/tcp/3", "/ip4/3.3.3.3/tcp/3/p2p/P3"}};
  auto m = MergeBook(peers, saved);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].peer_id, "P1");
  EXPECT_EQ(m[0].link, "/ip4/1.1.1.1/tcp/1/p2p/P1");
  EXPECT_EQ(m[1].address, "/ip4/2.2.2.2/udp/2/quic");  // the live address replaces the saved one
  EXPECT_EQ(m[2].peer_id, "P3");
  std::vector<BookEntry> lots;
  for (int i = 0; i < 150; ++i) lots.push_back({"Q" + std::to_string(i), "a", "a/p2p/Q"});
  EXPECT_EQ(MergeBook(peers, lots).size(), 100u);
  EXPECT_EQ(MergeBook(peers, lots)[0].peer_id, "P1");
}

TEST(WorkerAddressBook, FileRoundTripAndUnreadableFiles) {
  platform::testing::TempDir dir{"wbook"};
  const std::string path = (dir.path / "address.json").string();
  EXPECT_TRUE(ReadBook(path).empty());  // missing
  std::vector<BookEntry> e = {{"P1", "/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.1/tcp/1/p2p/P1"}};
  ASSERT_TRUE(WriteBook(path, e));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto j = nlohmann::json::parse(ReadFile(path));
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j[0]["peer_id"], "P1");
  EXPECT_EQ(j[0]["address"], "/ip4/1.1.1.1/tcp/1");
  EXPECT_EQ(j[0]["link"], "/ip4/1.1.1.1/tcp/1/p2p/P1");
  auto back = ReadBook(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].link, e[0].link);
  for (const char* bad : {"", "{", "{\"peer_id\":1}", "[1, \"x\", {\"peer_id\": 5}]"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_TRUE(ReadBook(path).empty()) << bad;
  }
}

}  // namespace
}  // namespace client::workers
