// The torrent worker between two real BitTorrent sessions on 127.0.0.1: the download into the
// counted root name, its completion (dropped, no seeding), and a stop that keeps the files and
// the resume data from which the next run continues.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <sstream>
#include <thread>

#include "chain/db/index_dbs.h"
#include "client/p2p/client.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/workers/workers.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace client::workers {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using namespace db::user;  // NOLINT: task types and statuses read as in the rows

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 180s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string Noise(size_t n, uint32_t x) {
  std::string s(n, '\0');
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::unique_ptr<p2p::Client> Session() {
  p2p::ClientSettings s;
  s.listen_host = "127.0.0.1";
  s.port = 0;
  s.port_mapping = false;
  auto c = p2p::Client::Create(s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

class TorrentWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = ::chain::db::InitClientDb((dir_.path / ".cl").string(), false);
    ASSERT_TRUE(writer_);
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    ASSERT_TRUE(crypt);
    auto db = UserDb::Open(writer_, std::make_shared<util::aes::Crypt>(*crypt));
    ASSERT_TRUE(db);
    db_.emplace(*db);

    // The content and its meta-info: a folder of two files over several pieces.
    const fs::path seed = dir_.path / "seed";
    fs::create_directories(seed / "pack");
    std::ofstream(seed / "pack" / "a.bin", std::ios::binary) << Noise(700 * 1024, 1);
    std::ofstream(seed / "pack" / "b.txt", std::ios::binary) << "the second file\n";
    lt::file_storage files;
    lt::add_files(files, (seed / "pack").string());
    lt::create_torrent ct(files, 64 * 1024);
    lt::set_piece_hashes(ct, seed.string());
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    meta_.assign(buf.begin(), buf.end());
    total_ = files.total_size();

    seeder_ = Session();
    leecher_ = Session();
    ASSERT_TRUE(seeder_ && leecher_);
    auto h = seeder_->AddTorrent(meta_, seed.string());
    ASSERT_TRUE(h) << h.error().Text();
    hash_ = *h;
    P2pMetaInfo row;
    row.Hash = hash_;
    row.MetaInfo = meta_;
    row.Status = 1;
    ASSERT_TRUE(platform::sql::Insert(db_->Engine(), row));

    deps_.bt = leecher_.get();
    deps_.logger = std::make_shared<const util::plog::Logger>();
    task::EngineOptions o;
    o.logger = deps_.logger;
    engine_ = std::make_unique<task::TaskEngine>(*db_, std::move(o));
    RegisterWorkers(*engine_, deps_);
    engine_->StartDispatcher();
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  std::string NewTask(const fs::path& path) {
    task::P2pContent c;
    c.data_hash = hash_;
    c.title = "pack";
    c.download_path = path.string();
    c.is_dir = true;
    const std::string id = NewUUID();
    auto r = engine_->NewDBTask("zulnAcc", kTaskP2p, total_, c, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return id;
  }
  int StatusOf(const std::string& id) {
    auto t = db_->GetTaskById(id);
    return t && *t ? (*t)->Status : -100;
  }
  // Once the worker has added the torrent, the seeder is introduced (no tracker, no DHT here).
  void Introduce() {
    ASSERT_TRUE(WaitFor([&] { return leecher_->Has(hash_); }));
    ASSERT_TRUE(leecher_->ConnectPeer(hash_, "127.0.0.1", seeder_->ListenPort()));
  }

  platform::testing::TempDir dir_{"torrentw"};
  std::shared_ptr<platform::sql::Database> writer_;
  std::optional<UserDb> db_;
  platform::Bytes meta_;
  int64_t total_ = 0;
  std::string hash_;
  std::unique_ptr<p2p::Client> seeder_, leecher_;
  WorkerDeps deps_;
  std::unique_ptr<task::TaskEngine> engine_;
};

TEST_F(TorrentWorker, DownloadsIntoTheCountedRootAndLeavesTheSessionWhenComplete) {
  fs::create_directories(dir_.path / "dl" / "pack");  // taken: the route counted "pack(1)"
  const fs::path target = dir_.path / "dl" / "pack(1)";
  const std::string id = NewTask(target);
  Introduce();
  ASSERT_TRUE(WaitFor([&] { return StatusOf(id) == kStatusDone; })) << StatusOf(id);
  EXPECT_EQ(ReadFile(target / "a.bin"), ReadFile(dir_.path / "seed" / "pack" / "a.bin"));
  EXPECT_EQ(ReadFile(target / "b.txt"), "the second file\n");
  EXPECT_TRUE(fs::is_empty(dir_.path / "dl" / "pack"));
  EXPECT_FALSE(leecher_->Has(hash_));  // no seeding after completion
  EXPECT_FALSE(fs::exists(target.string() + ".resume"));
  auto row = db_->GetTaskById(id);
  EXPECT_EQ((*row)->Process, 1000);
  EXPECT_EQ((*row)->Now, total_);
}

TEST_F(TorrentWorker, AStopKeepsFilesAndResumeDataAndTheNextRunFinishes) {
  const fs::path target = dir_.path / "dl" / "pack";
  const std::string id = NewTask(target);
  // Running without a peer: nothing arrives until it is stopped.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(id) == kStatusRunning && leecher_->Has(hash_); }));
  engine_->StopTask(id);
  EXPECT_EQ(StatusOf(id), kStatusPaused);
  EXPECT_FALSE(leecher_->Has(hash_));
  const std::string resume = target.string() + ".resume";
  ASSERT_TRUE(fs::exists(resume));
  EXPECT_GT(fs::file_size(resume), 0u);

  // Started again (as the start route does): it continues from the resume data.
  auto row = db_->GetTaskById(id);
  ASSERT_TRUE(row && *row);
  (*row)->Status = kStatusQueued;
  ASSERT_TRUE(db_->UpdateTask(**row));
  engine_->AddTask(**row);
  Introduce();
  ASSERT_TRUE(WaitFor([&] { return StatusOf(id) == kStatusDone; })) << StatusOf(id);
  EXPECT_EQ(ReadFile(target / "a.bin"), ReadFile(dir_.path / "seed" / "pack" / "a.bin"));
  EXPECT_FALSE(fs::exists(resume));
}

TEST_F(TorrentWorker, MissingMetaInfoFailsReadably) {
  task::P2pContent c;
  c.data_hash = std::string(40, 'a');
  c.download_path = (dir_.path / "dl" / "x").string();
  const std::string id = NewUUID();
  ASSERT_TRUE(engine_->NewDBTask("zulnAcc", kTaskP2p, 1, c, id));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(id) == kStatusFailed; }));
  EXPECT_EQ((*db_->GetTaskById(id))->Msg, "种子信息不存在");
}

}  // namespace
}  // namespace client::workers
