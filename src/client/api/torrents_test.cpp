// The torrent routes in process: hash forms, the file tree, the meta-information reader, the
// upload and hash routes over a real `.cl`, magnet fetches from a second BitTorrent session
// seeding on loopback, the task lists, deletions and stops over a real task engine with
// stand-in workers, and the magnet search over loopback sites.
#include "client/api/torrents.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "chain/db/index_dbs.h"
#include "client/api/envelope.h"
#include "client/p2p/client.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/base32.h"
#include "platform/encoding/hex.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace client::api {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using nlohmann::json;
using util::files::P2PFiles;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string Str(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

// ---------------- hash forms ----------------

TEST(TorrentHashTest, EveryFormGivesTheLowerCaseHexHash) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  auto raw = platform::encoding::HexDecode(hex);
  ASSERT_TRUE(raw);
  const std::string b32 = platform::encoding::Base32Encode(*raw);
  ASSERT_EQ(b32.size(), 32u);
  std::string upper = hex;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string lower32 = b32;
  for (char& c : lower32) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {hex, true},
      {upper, true},
      {b32, true},
      {lower32, true},
      {"magnet:?xt=urn:btih:" + hex, true},
      {"magnet:?xt=urn:btih:" + upper + "&dn=name&tr=udp://t:1", true},
      {"magnet:?dn=name&xt=urn:btih:" + b32, true},
      {"magnet:?xt=urn:btih:" + hex + "?x=1", true},  // parameters after a "?" are cut off
      {"magnet:?xt=urn:btih:" + upper + "?dn=a&tr=udp://t:1", true},
      {"magnet:?xt=urn:btih:" + b32 + "?x=1", true},
      {"magnet:?xt=urn:btih:" + hex + "x?x=1", false},
      {hex + "?x=1", true},
      {"", false},
      {hex.substr(1), false},
      {"g" + hex.substr(1), false},
      {b32.substr(1) + "1", false},  // '1' is no base32 letter
      {"magnet:?dn=name", false},
      {"magnet:?xt=urn:sha1:" + hex, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto h = torrents::NormaliseHash(c.in);
    ASSERT_EQ(h.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*h, hex);
    } else {
      EXPECT_EQ(InfoText(h.error()), util::ecode::InvalidHash.Message());
    }
  }

  // The link handed to the engine keeps a well-formed request and rebuilds any other.
  const std::string built = "magnet:?xt=urn:btih:" + hex;
  const std::vector<std::pair<std::string, std::string>> links = {
      {hex, built},
      {upper, built},
      {b32, built},
      {"magnet:?xt=urn:btih:" + upper + "&dn=name&tr=udp://t:1", "magnet:?xt=urn:btih:" + upper + "&dn=name&tr=udp://t:1"},
      {"magnet:?dn=name&xt=urn:btih:" + b32, "magnet:?dn=name&xt=urn:btih:" + b32},
      {"magnet:?xt=urn:btih:" + upper + "&tr=http://t/a?k=1", "magnet:?xt=urn:btih:" + upper + "&tr=http://t/a?k=1"},
      {"magnet:?xt=urn:btih:" + upper + "?dn=name", built},
  };
  for (const auto& [in, want] : links) {
    SCOPED_TRACE(in);
    EXPECT_EQ(torrents::MagnetLink(in, hex), want);
  }
}

// ---------------- the file tree ----------------

p2p::MetaInfo Multi(std::vector<p2p::MetaFile> files) {
  p2p::MetaInfo m;
  m.name = "t";
  m.has_files = true;
  m.files = std::move(files);
  return m;
}

TEST(TorrentContentTest, TreeAndTotal) {
  {
    p2p::MetaInfo single;
    single.name = "movie.mkv";
    single.length = 77;
    auto c = torrents::CalContent(single);
    EXPECT_EQ(c.total, 77);
    EXPECT_EQ(torrents::FilesJson(c.info), R"([{"is_dir":false,"size":77,"name":"movie.mkv","content":[]}])");
  }
  {
    auto c = torrents::CalContent(Multi({{{"a.mp4"}, 10}, {{"sub", "b.mp4"}, 20}, {{"sub", "c.mp4"}, 30}}));
    EXPECT_EQ(c.total, 60);
    EXPECT_EQ(torrents::FilesJson(c.info),
              R"([{"is_dir":false,"size":10,"name":"a.mp4","content":[]},)"
              R"({"is_dir":true,"size":50,"name":"sub","content":[)"
              R"({"is_dir":false,"size":20,"name":"b.mp4","content":[]},)"
              R"({"is_dir":false,"size":30,"name":"c.mp4","content":[]}]}])");
  }
  {
    // Equal names merge below the first level too; padding files count nowhere; a file with
    // an empty path counts in the total only.
    auto c = torrents::CalContent(Multi({{{"x", "y", "1.bin"}, 1},
                                         {{"_____padding_file_0"}, 1000},
                                         {{"x", "y", "2.bin"}, 2},
                                         {{"x", "z.bin"}, 4},
                                         {{}, 8},
                                         {{"x", "_____padding_file_1"}, 16}}));
    EXPECT_EQ(c.total, 31);
    ASSERT_EQ(c.info.size(), 1u);
    const P2PFiles& x = c.info[0];
    EXPECT_TRUE(x.is_dir);
    EXPECT_EQ(x.size, 23);
    ASSERT_EQ(x.content.size(), 3u);
    EXPECT_EQ(x.content[0].name, "y");
    EXPECT_TRUE(x.content[0].is_dir);
    EXPECT_EQ(x.content[0].size, 3);
    EXPECT_EQ(x.content[0].content.size(), 2u);
    EXPECT_EQ(x.content[1].name, "z.bin");
    // Only a one-component path is a padding file.
    EXPECT_EQ(x.content[2].name, "_____padding_file_1");
  }
  // Go's escaping of texts reaches the front-end as it would.
  EXPECT_EQ(torrents::FilesJson(torrents::CalContent(Multi({{{"<a&b>"}, 1}})).info),
            R"([{"is_dir":false,"size":1,"name":"\u003ca\u0026b\u003e","content":[]}])");
}

// ---------------- meta-information files ----------------

struct Made {
  platform::Bytes bytes;
  std::string hash;
};

// A multi-file torrent over files written into `dir`/`name`: a.mp4 and sub/{b.mp4,c.mp4}.
Made MakeMulti(const fs::path& dir, const std::string& name, const std::string& extra_key = "",
               size_t extra_size = 0) {
  fs::create_directories(dir / name / "sub");
  std::ofstream(dir / name / "a.mp4") << std::string(30000, 'a') << name;
  std::ofstream(dir / name / "sub" / "b.mp4") << std::string(20000, 'b') << name;
  std::ofstream(dir / name / "sub" / "c.mp4") << std::string(10000, 'c') << name;
  lt::file_storage files;
  lt::add_files(files, (dir / name).string());
  // A v1 torrent without padding files, as the front-end's users mostly bring.
  lt::create_torrent t(files, 16384, lt::create_torrent::v1_only);
  lt::set_piece_hashes(t, dir.string());
  lt::entry e = t.generate();
  if (!extra_key.empty()) e[extra_key] = std::string(extra_size, 'z');
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), e);
  lt::torrent_info ti(lt::span<const char>(out.data(), long(out.size())), lt::from_span);
  std::ostringstream h;
  h << ti.info_hashes().v1;
  return Made{platform::Bytes(out.begin(), out.end()), h.str()};
}

// The same files as a hybrid torrent (a v1 and a v2 info-hash, as libtorrent makes by default),
// with the magnet link libtorrent writes for it: it names both hashes.
struct Hybrid {
  Made made;  // `hash` is the v1 info-hash
  std::string magnet;
};
Hybrid MakeHybrid(const fs::path& dir, const std::string& name) {
  MakeMulti(dir, name);
  lt::file_storage files;
  lt::add_files(files, (dir / name).string());
  lt::create_torrent t(files, 16384);
  lt::set_piece_hashes(t, dir.string());
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), t.generate());
  lt::torrent_info ti(lt::span<const char>(out.data(), long(out.size())), lt::from_span);
  EXPECT_TRUE(ti.info_hashes().has_v1() && ti.info_hashes().has_v2());
  std::ostringstream h;
  h << ti.info_hashes().v1;
  return Hybrid{Made{platform::Bytes(out.begin(), out.end()), h.str()}, lt::make_magnet_uri(ti)};
}

TEST(MetaInfoReaderTest, ReadsKeepsTheHashAndRefusesBadInput) {
  platform::testing::TempDir dir;
  Made m = MakeMulti(dir.path, "pack");
  auto meta = p2p::ReadMetaInfo(Str(m.bytes));
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->info_hash, m.hash);
  EXPECT_EQ(meta->name, "pack");
  ASSERT_TRUE(meta->has_files);
  EXPECT_EQ(meta->files.size(), 3u);
  // The record encoded again reads back to the same torrent.
  auto again = p2p::ReadMetaInfo(Str(meta->encoded));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->info_hash, m.hash);
  EXPECT_EQ(again->encoded, meta->encoded);

  // A record that repeats its info dictionary is stored with the one its hash names.
  {
    const std::string info = Str(m.bytes).substr(Str(m.bytes).find("4:info") + 6);
    const std::string first = info.substr(0, info.size() - 1);  // without the record's closing 'e'
    const std::string other = "d4:name5:other12:piece lengthi16384e6:pieces20:" + std::string(20, 'q') + "6:lengthi1ee";
    auto twice = p2p::ReadMetaInfo("d4:info" + first + "4:info" + other + "e");
    ASSERT_TRUE(twice) << twice.error().Text();
    EXPECT_EQ(twice->info_hash, m.hash);
    auto stored = p2p::ReadMetaInfo(Str(twice->encoded));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->info_hash, m.hash);
    EXPECT_EQ(stored->name, "pack");
  }

  std::string deep = "d4:infod5:filesld6:lengthi1e4:pathl";
  for (int i = 0; i < 300; ++i) deep += "1:x";
  deep += "eee4:name1:t12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
  const std::string bytes = Str(m.bytes);
  struct Case {
    std::string name, in;
  };
  const std::vector<Case> bad = {
      {"empty", ""},
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"last byte cut", bytes.substr(0, bytes.size() - 1)},
      {"garbage", "not bencode at all"},
      {"a list", "li1ei2ee"},
      {"no info", "d8:announce3:abce"},
      {"info not a dictionary", "d4:info3:abce"},
      {"huge length prefix", "d4:info99999999999:x"},
      {"nested lists", std::string(100000, 'l')},
      {"path too deep", deep},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(p2p::ReadMetaInfo(c.in));
  }
}

// ---------------- route fixture ----------------

std::unique_ptr<http::Request> MakeRequest(const std::string& target, const std::string& body = "",
                                           const std::string& type = "") {
  auto r = std::make_unique<http::Request>();
  r->method = body.empty() ? "GET" : "POST";
  EXPECT_TRUE(r->SetTarget(target));
  if (!type.empty()) r->header.Set("Content-Type", type);
  r->SetBody(std::make_unique<http::StringBodyReader>(body));
  return r;
}

class TorrentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = ::chain::db::InitClientDb(dir_.File(".cl"), false);
    ASSERT_TRUE(writer);
    auto crypt = util::aes::Crypt::Open(dir_.path.string());
    ASSERT_TRUE(crypt);
    auto db = db::user::UserDb::Open(writer, std::make_shared<util::aes::Crypt>(*crypt));
    ASSERT_TRUE(db);
    s_.db = *db;
    s_.p2p_sites_file = dir_.File("no_sites.tsv");
  }
  void Register() {
    set_ = HandlerSet();
    ASSERT_TRUE(AddTorrentHandlers(set_, s_));
  }
  json Call(std::string_view package, std::string_view name, const std::string& target, const std::string& body = "",
            const std::string& type = "") {
    const http::Handler* h = set_.Find(package, name);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return {};
    auto req = MakeRequest(target, body, type);
    http::ResponseRecorder w;
    (*h)(*req, w);
    return json::parse(w.Body());
  }
  json Hash(const std::string& hash) {
    return Call("p2p", "GetMetaInfoByHash", "/p2p/metadata/hash?hash=" + http::QueryEscape(hash));
  }
  json Upload(const std::string& filename, const std::string& content) {
    http::MultipartWriter mw;
    mw.WriteFile("torrent", filename, content);
    const std::string type = mw.FormDataContentType();
    return Call("p2p", "GetMetaInfoByFile", "/p2p/metadata/file", mw.Finish(), type);
  }
  std::optional<db::user::P2pMetaInfo> Row(const std::string& hash) {
    auto r = s_.db->GetP2pMetaInfo(hash);
    return r ? *r : std::nullopt;
  }

  platform::testing::TempDir dir_;
  Services s_;
  HandlerSet set_;
};

// The tree every MakeMulti torrent shows.
void ExpectPackTree(const json& data, const std::string& name) {
  EXPECT_EQ(data["status"], 1);
  EXPECT_EQ(data["name"], name);
  const int64_t n = int64_t(name.size());
  EXPECT_EQ(data["total"], 60000 + 3 * n);
  ASSERT_EQ(data["info"].size(), 2u);
  EXPECT_EQ(data["info"][0]["name"], "a.mp4");
  EXPECT_EQ(data["info"][1]["name"], "sub");
  EXPECT_EQ(data["info"][1]["is_dir"], true);
  EXPECT_EQ(data["info"][1]["size"], 30000 + 2 * n);
  EXPECT_EQ(data["info"][1]["content"].size(), 2u);
}

TEST_F(TorrentRoutesTest, UploadStoresTheRecordAtOnce) {
  Register();
  Made m = MakeMulti(dir_.path, "pack");
  auto r = Upload("pack.torrent", Str(m.bytes));
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["hash"], m.hash);
  ExpectPackTree(r["data"], "pack");
  auto row = Row(m.hash);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 1);
  auto stored = p2p::ReadMetaInfo(Str(row->MetaInfo));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->info_hash, m.hash);
  // The hash route now answers from the row, in any form of the hash.
  std::string upper = m.hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto again = Hash(upper);
  ASSERT_EQ(again["status"], 1) << again.dump();
  EXPECT_EQ(again["data"]["hash"], m.hash);
  ExpectPackTree(again["data"], "pack");
  // A second upload writes nothing and answers the same.
  EXPECT_EQ(Upload("pack.torrent", Str(m.bytes))["data"], r["data"]);
}

TEST_F(TorrentRoutesTest, UploadRefusals) {
  Register();
  Made m = MakeMulti(dir_.path, "pack");
  const std::string size = util::ecode::TorrentFileSizeLimitErr.Message();
  const std::string ext = util::ecode::TorrentExtErr.Message();
  struct Case {
    std::string filename, content, info;
  };
  const std::vector<Case> cases = {
      {"pack.TORRENT", Str(m.bytes), ext},
      {"pack.torrent.txt", Str(m.bytes), ext},
      {"pack", Str(m.bytes), ext},
      {"pack.torrent", "garbage", ext},
      {"pack.torrent", Str(m.bytes).substr(0, 200), ext},
      {"pack.torrent", std::string(10485760, 'x'), size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " " + std::to_string(c.content.size()));
    auto r = Upload(c.filename, c.content);
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["info"], c.info);
  }
  EXPECT_FALSE(Row(m.hash));
  // No field "torrent" at all.
  http::MultipartWriter mw;
  mw.WriteField("other", "x");
  const std::string type = mw.FormDataContentType();
  auto none = Call("p2p", "GetMetaInfoByFile", "/p2p/metadata/file", mw.Finish(), type);
  EXPECT_EQ(none["status"], 0);
  EXPECT_FALSE(none["info"].get<std::string>().empty());
}

TEST_F(TorrentRoutesTest, UploadJustUnderTheLimitIsAccepted) {
  Register();
  Made probe = MakeMulti(dir_.path, "big", "x-filler", 0);
  // The filler's own length prefix grows with it; aim at 10,485,759 bytes exactly.
  size_t fill = 10485759 - probe.bytes.size();
  Made m = MakeMulti(dir_.path, "big", "x-filler", fill);
  while (m.bytes.size() > 10485759) m = MakeMulti(dir_.path, "big", "x-filler", --fill);
  ASSERT_EQ(m.bytes.size(), 10485759u);
  auto r = Upload("big.torrent", Str(m.bytes));
  ASSERT_EQ(r["status"], 1) << r["info"];
  EXPECT_EQ(r["data"]["hash"], m.hash);
}

TEST_F(TorrentRoutesTest, HashRouteWithoutTheEngineKeepsTheRowWaiting) {
  Register();  // no BitTorrent client
  const std::string hex = "00112233445566778899aabbccddeeff00112233";
  auto r = Hash("magnet:?xt=urn:btih:" + hex + "&dn=x");
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(r["info"], util::ecode::InvalidHash.Message());
  auto row = Row(hex);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 0);
  // A fetch that could not start is not taken for a running one: the next poll tries again
  // and says so, rather than answering success for a fetch that does not exist.
  auto again = Hash(hex);
  EXPECT_EQ(again["status"], 0);
  EXPECT_EQ(again["info"], util::ecode::InvalidHash.Message());
  struct Case {
    std::string target, info;
  };
  const std::vector<Case> cases = {
      {"/p2p/metadata/hash", util::ecode::InvalidParams.Message()},
      {"/p2p/metadata/hash?hash=", util::ecode::InvalidParams.Message()},
      {"/p2p/metadata/hash?hash=xyz", util::ecode::InvalidHash.Message()},
  };
  for (const auto& c : cases) {
    auto a = Call("p2p", "GetMetaInfoByHash", c.target);
    EXPECT_EQ(a["status"], 0);
    EXPECT_EQ(a["info"], c.info) << c.target;
  }
  EXPECT_FALSE(Row("xyz"));
}

// ---------------- magnet fetches from a seeding session ----------------

// A second BitTorrent session of the test that seeds on loopback, with DHT, local discovery
// and port mapping off.
class Seeder {
 public:
  explicit Seeder(const fs::path& dir) : dir_(dir) {
    lt::settings_pack p;
    p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    p.set_bool(lt::settings_pack::enable_dht, false);
    p.set_bool(lt::settings_pack::enable_lsd, false);
    p.set_bool(lt::settings_pack::enable_upnp, false);
    p.set_bool(lt::settings_pack::enable_natpmp, false);
    p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    p.set_int(lt::settings_pack::alert_mask, 0);
    session_ = std::make_unique<lt::session>(lt::session_params(p));
  }
  // Seeds a MakeMulti torrent named `name`.
  Made Seed(const std::string& name) {
    Made m = MakeMulti(dir_, name);
    SeedMade(m);
    return m;
  }
  // Seeds a torrent whose files lie under the seeder's folder.
  void SeedMade(const Made& m) {
    lt::add_torrent_params a;
    a.ti = std::make_shared<lt::torrent_info>(lt::span<const char>(reinterpret_cast<const char*>(m.bytes.data()),
                                                                   long(m.bytes.size())),
                                              lt::from_span);
    a.save_path = dir_.string();
    a.flags |= lt::torrent_flags::seed_mode;
    session_->add_torrent(std::move(a));
  }
  const fs::path& Dir() const { return dir_; }
  uint16_t Port() {
    uint16_t port = 0;
    Eventually([&] { return (port = session_->listen_port()) != 0; });
    return port;
  }

 private:
  fs::path dir_;
  std::unique_ptr<lt::session> session_;
};

class MagnetFetchTest : public TorrentRoutesTest {
 protected:
  void SetUp() override {
    TorrentRoutesTest::SetUp();
    p2p::ClientSettings cs;
    cs.listen_host = "127.0.0.1";
    cs.port = 0;
    cs.port_mapping = false;
    auto c = p2p::Client::Create(cs);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    s_.bt = client_.get();
    seeder_ = std::make_unique<Seeder>(dir_.path / "seed");
    s_.p2p_lan_peer = "127.0.0.1:" + std::to_string(seeder_->Port());
    s_.p2p_seed_peer = ":9999";  // no host: offered to nobody
  }
  void TearDown() override {
    client_.reset();
    seeder_.reset();
  }
  int Status(const std::string& hash) {
    auto row = Row(hash);
    return row ? row->Status : -1;
  }
  std::unique_ptr<p2p::Client> client_;
  std::unique_ptr<Seeder> seeder_;
};

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Base32Of(const std::string& hex) {
  auto raw = platform::encoding::HexDecode(hex);
  return platform::encoding::Base32Encode(*raw);
}

TEST_F(MagnetFetchTest, UpperCaseAndBase32PollsReachTheStoredRecord) {
  Register();
  Made one = seeder_->Seed("one");
  Made two = seeder_->Seed("two");
  struct Case {
    Made made;
    std::string form, name;
  };
  for (const auto& c : {Case{one, Upper(one.hash), "one"}, Case{two, Base32Of(two.hash), "two"}}) {
    SCOPED_TRACE(c.form);
    auto first = Hash(c.form);
    ASSERT_EQ(first["status"], 1) << first.dump();
    EXPECT_EQ(first["data"]["hash"], c.made.hash);
    json last;
    ASSERT_TRUE(Eventually([&] {
      last = Hash(c.form);
      return last["data"]["status"] == 1;
    })) << last.dump();
    EXPECT_EQ(last["data"]["hash"], c.made.hash);
    ExpectPackTree(last["data"], c.name);
    // The fetch has ended and dropped its torrent.
    EXPECT_TRUE(Eventually([&] { return !client_->Has(c.made.hash); }));
  }
}

// Links of other shapes reach the stored record too: one whose hash is followed by parameters
// after a "?", and the link libtorrent writes for a hybrid torrent, which names its v2 hash
// beside the v1 hash that keys the row.
TEST_F(MagnetFetchTest, LinksWithTrailingParametersOrTwoHashesReachTheStoredRecord) {
  Register();
  Made plain = seeder_->Seed("plain");
  Hybrid both = MakeHybrid(seeder_->Dir(), "both");
  seeder_->SeedMade(both.made);
  ASSERT_NE(both.magnet.find("xt=urn:btmh:"), std::string::npos) << both.magnet;
  struct Case {
    std::string link, hash, name;
  };
  const std::vector<Case> cases = {
      {"magnet:?xt=urn:btih:" + Upper(plain.hash) + "?dn=plain", plain.hash, "plain"},
      {both.magnet, both.made.hash, "both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto first = Hash(c.link);
    ASSERT_EQ(first["status"], 1) << first.dump();
    EXPECT_EQ(first["data"]["hash"], c.hash);
    json last;
    ASSERT_TRUE(Eventually([&] {
      last = Hash(c.link);
      return last["status"] == 1 && last["data"]["status"] == 1;
    })) << last.dump();
    EXPECT_EQ(last["data"]["hash"], c.hash);
    EXPECT_EQ(last["data"]["name"], c.name);
    EXPECT_EQ(Status(c.hash), 1);
  }
}

TEST_F(MagnetFetchTest, AnotherHashCancelsAndASupersededCleanUpKeepsItsSuccessor) {
  Register();
  const std::string c = "c000000000000000000000000000000000000000";
  const std::string d = "d000000000000000000000000000000000000000";
  const std::string e = "e000000000000000000000000000000000000000";
  EXPECT_EQ(Hash(c)["data"]["status"], 0);
  EXPECT_TRUE(client_->Has(c));
  EXPECT_EQ(Hash(c)["data"]["status"], 0);  // the same hash starts nothing new
  EXPECT_EQ(Hash(d)["data"]["status"], 0);
  EXPECT_TRUE(Eventually([&] { return !client_->Has(c); }));  // c's fetch ended by d's poll
  EXPECT_TRUE(client_->Has(d));
  EXPECT_EQ(Status(c), 0);
  // c's clean-up ran after d's start: d is still the running fetch, so e's poll ends it.
  EXPECT_EQ(Hash(e)["data"]["status"], 0);
  EXPECT_TRUE(Eventually([&] { return !client_->Has(d); }));
  EXPECT_TRUE(client_->Has(e));
}

TEST_F(MagnetFetchTest, TimedOutFetchLeavesStatusZeroAndTheNextPollStartsAgain) {
  s_.p2p_fetch_timeout_ms = 3000;
  Register();
  const std::string f = "f000000000000000000000000000000000000000";
  EXPECT_EQ(Hash(f)["data"]["status"], 0);
  EXPECT_TRUE(client_->Has(f));
  ASSERT_TRUE(Eventually([&] { return !client_->Has(f); }));
  EXPECT_EQ(Status(f), 0);
  // The next poll starts a new fetch, which ends the same way.
  EXPECT_EQ(Hash(f)["data"]["status"], 0);
  EXPECT_TRUE(client_->Has(f));
  EXPECT_TRUE(Eventually([&] { return !client_->Has(f); }));
  EXPECT_EQ(Status(f), 0);
}

TEST_F(MagnetFetchTest, UploadCancelsTheRunningFetchOfItsHash) {
  Register();
  Made g = MakeMulti(dir_.path / "unseeded", "gee");  // nobody seeds it
  EXPECT_EQ(Hash(g.hash)["data"]["status"], 0);
  ASSERT_TRUE(client_->Has(g.hash));
  auto up = Upload("gee.torrent", Str(g.bytes));
  EXPECT_EQ(up["data"]["status"], 1);
  EXPECT_TRUE(Eventually([&] { return !client_->Has(g.hash); }));
  EXPECT_EQ(Status(g.hash), 1);
  ExpectPackTree(Hash(g.hash)["data"], "gee");
}

TEST_F(MagnetFetchTest, FetchOfATorrentTheSessionHoldsLeavesItThere) {
  Register();
  Made h = MakeMulti(dir_.path / "held", "held");
  auto added = client_->AddTorrent(h.bytes, (dir_.path / "held").string());
  ASSERT_TRUE(added);
  auto a = Hash(h.hash);
  EXPECT_EQ(a["data"]["status"], 0);
  ASSERT_TRUE(Eventually([&] { return Status(h.hash) == 1; }));
  ExpectPackTree(Hash(h.hash)["data"], "held");
  std::this_thread::sleep_for(300ms);  // give a wrong drop the chance to happen
  EXPECT_TRUE(client_->Has(h.hash));
}

// ---------------- completed tasks, delete and stop ----------------

class TaskRoutesTest : public TorrentRoutesTest {
 protected:
  void SetUp() override {
    TorrentRoutesTest::SetUp();
    db::user::Account a;
    a.Address = "acc1";
    a.Name = "n1";
    ASSERT_TRUE(s_.db->InsertAccount(a));
    ASSERT_TRUE(s_.db->SelectAccount(a));
    engine_ = std::make_unique<task::TaskEngine>(*s_.db, task::EngineOptions{});
    for (int type : {db::user::kTaskPublish, db::user::kTaskDownload, db::user::kTaskCapture, db::user::kTaskP2p}) {
      engine_->RegisterWorker(type, [this](task::RunningTask& t) {
        t.row.Status = db::user::kStatusRunning;
        (void)t.engine->Db().UpdateTask(t.row);
        ++started_;
        platform::concurrency::Select().Recv(t.pause.Done()).Run();
        ++ended_;
      });
    }
    engine_->StartDispatcher();
    s_.engine = engine_.get();
    Register();
  }
  void TearDown() override { engine_->Stop(); }

  void Store(const std::string& id, int type, int status, const std::string& content, const std::string& account = "acc1",
             int64_t created = 0) {
    db::user::Task t;
    t.TaskId = id;
    t.Account = account;
    t.Type = type;
    t.Status = status;
    t.Content = content;
    t.Total = 100;
    t.Hash = "h-" + id;
    t.CreateTime = created;
    t.UpdateTime = 7;
    ASSERT_TRUE(s_.db->InsertTask(t));
  }
  bool Exists(const std::string& id) {
    auto t = s_.db->GetTaskById(id);
    return t && *t;
  }
  std::string P2p(const std::string& path) {
    return *platform::json::Marshal(task::P2pContent{"ih", "title", path, true});
  }
  std::string Download(const std::string& path) {
    task::DownloadTaskContent c;
    c.data_hash = "dh";
    c.download_path = path;
    c.title = "dt";
    c.price = "1.5";
    c.publish_price = "2";
    return *platform::json::Marshal(c);
  }
  std::string Upload(const std::string& path) {
    task::UploadTaskContent c;
    c.data_hash = "uh";
    c.video_path = path;
    c.title = "ut";
    return *platform::json::Marshal(c);
  }
  json Del(const std::string& id) { return Call("torrent", "DelDownload", "/torrent/delOne?task_id=" + id); }
  json Stop(const std::string& id) { return Call("torrent", "StopDownload", "/torrent/stopDownload?task_id=" + id); }

  std::unique_ptr<task::TaskEngine> engine_;
  std::atomic<int> started_{0}, ended_{0};
};

TEST_F(TaskRoutesTest, CompletedAndUploadingLists) {
  const std::string there = dir_.File("there");
  fs::create_directories(there);
  Store("p1", 1, 5, Upload(there), "acc1", 1);
  Store("p2", 1, 3, Upload(there), "acc1", 2);
  Store("d1", 2, 5, Download(dir_.File("gone")), "acc1", 3);
  Store("t1", 5, 5, P2p(there), "acc1", 4);
  Store("t2", 5, 5, "{not json", "acc1", 5);
  Store("t3", 5, 5, P2p(dir_.File("gone")), "acc1", 6);
  Store("x1", 5, 5, P2p(there), "other", 7);
  Store("c1", 3, 5, "{}", "acc1", 8);
  auto ids = [](const json& r) {
    std::vector<std::string> out;
    if (r["data"]["data"].is_array()) {
      for (const auto& t : r["data"]["data"]) out.push_back(t["task_id"]);
    }
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"", {"t3", "t1", "d1", "p1"}, 5},  // t2 counted, left out
      {"?task_type=1", {"p2"}, 1},
      {"?task_type=2", {"t3", "t1", "d1"}, 4},
      {"?task_type=2&page=2&page_size=2", {"t1", "d1"}, 4},  // t2 fills a place on page 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("torrent", "GetCompleteTask", "/source/task/complete" + c.query);
    ASSERT_EQ(r["status"], 1) << r.dump();
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_EQ(r["data"]["total"], c.total);
  }
  auto all = Call("torrent", "GetCompleteTask", "/source/task/complete");
  std::map<std::string, json> by;
  for (const auto& t : all["data"]["data"]) by[t["task_id"]] = t;
  EXPECT_EQ(by["t1"]["msg"], "");
  EXPECT_EQ(by["t1"]["data_hash"], "ih");
  EXPECT_EQ(by["t1"]["play_path"], there);
  EXPECT_EQ(by["t1"]["is_dir"], true);
  EXPECT_EQ(by["t1"]["size"], 100);
  EXPECT_EQ(by["t1"]["update_time"], 7);
  EXPECT_EQ(by["t3"]["msg"], "文件不存在");
  // The chain query fails too (no bridge): its failure replaces the missing-file note.
  EXPECT_EQ(by["d1"]["msg"], "chain bridge not started");
  EXPECT_EQ(by["d1"]["publish_price"], "2");
  EXPECT_EQ(by["p1"]["play_path"], there);
  EXPECT_EQ(by["t1"]["price"], "");
  EXPECT_EQ(by["d1"]["price"], "1.5");
  EXPECT_EQ(by["d1"]["is_buy"], false);

  auto empty = Call("torrent", "GetCompleteTask", "/source/task/complete?page=9&page_size=3");
  EXPECT_EQ(empty.dump(), R"({"data":{"data":null,"per_page":3,"total":5},"info":"","status":1})");
}

TEST_F(TaskRoutesTest, DeleteByType) {
  // A completed torrent download whose folder holds a link to a file outside it.
  const fs::path outside = dir_.path / "outside.txt";
  std::ofstream(outside) << "keep me";
  const fs::path folder = dir_.path / "dl";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "f.bin") << "x";
  fs::create_symlink(outside, folder / "link.txt");
  fs::create_directory_symlink(dir_.path / "keepdir", folder / "dirlink");
  fs::create_directories(dir_.path / "keepdir");
  std::ofstream(dir_.path / "keepdir" / "k") << "k";
  Store("t5", 5, 5, P2p(folder.string()));
  auto r = Call("torrent", "DelDownload", "/source/task/complete/delete?task_id=t5");
  EXPECT_EQ(r["status"], 1) << r.dump();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(dir_.path / "keepdir" / "k"));
  EXPECT_FALSE(Exists("t5"));

  const std::string code3 = util::ecode::TaskNotExistErr.Message();
  Store("c3", 3, 5, "{}");
  Store("w6", 2, 6, Download(dir_.File("w6")));
  Store("bad", 5, 5, "[1]");
  struct Case {
    std::string id, info;
  };
  const std::vector<Case> refused = {
      {"c3", code3},
      {"w6", util::ecode::TaskNextStopErr.Message()},
      {"bad", util::ecode::JsonUnmarshalErr.Message()},
      {"nothing", code3},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    auto a = Del(c.id);
    EXPECT_EQ(a["status"], 0);
    EXPECT_EQ(a["info"], c.info);
    if (c.id != "nothing") {
      EXPECT_TRUE(Exists(c.id));
    }
  }
  EXPECT_EQ(Call("torrent", "DelDownload", "/torrent/delOne")["info"], util::ecode::InvalidParams.Message());

  // A task that another local account started is found by its id like any other and deleted
  // with its files: the id is what the front-end holds.
  const std::string foreign = dir_.File("foreign");
  fs::create_directories(foreign);
  Store("foreign", 5, 5, P2p(foreign), "other");
  EXPECT_EQ(Del("foreign")["status"], 1);
  EXPECT_FALSE(Exists("foreign"));
  EXPECT_FALSE(fs::exists(foreign));

  // An IPFS download whose files are already gone: the removal and unpinning failures are
  // warnings only.
  Store("d2", 2, 5, Download(dir_.File("never-there")));
  EXPECT_EQ(Del("d2")["status"], 1);
  EXPECT_FALSE(Exists("d2"));
}

TEST_F(TaskRoutesTest, DeleteStopsRunningWorkersFirst) {
  for (auto [id, type] : {std::pair{"pub", 1}, std::pair{"bt", 5}, std::pair{"ipfs", 2}}) {
    SCOPED_TRACE(id);
    const fs::path p = dir_.path / id;
    fs::create_directories(p);
    std::ofstream(p / "f") << "x";
    const std::string content = type == 1 ? Upload(p.string()) : type == 2 ? Download(p.string()) : P2p(p.string());
    const int before = ended_.load();
    ASSERT_TRUE(engine_->NewDBTask("acc1", type, 10, content, id));
    ASSERT_TRUE(Eventually([&] { return engine_->IsRunning(id) && started_.load() > before; }));
    auto r = Del(id);
    EXPECT_EQ(r["status"], 1) << r.dump();
    EXPECT_EQ(ended_.load(), before + 1);  // StopTask waited for the worker
    EXPECT_FALSE(engine_->IsRunning(id));
    EXPECT_FALSE(Exists(id));
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(TaskRoutesTest, StopCodes) {
  struct Case {
    int type, status;
    std::string info;  // empty: success
  };
  using util::ecode::TaskHasCompleted;
  using util::ecode::TaskHasStopped;
  const std::vector<Case> cases = {
      {2, 5, TaskHasCompleted.Message()},
      {2, 6, util::ecode::TaskNextStopErr.Message()},
      {2, 2, TaskHasStopped.Message()},
      {2, 4, TaskHasStopped.Message()},
      {5, 2, util::ecode::TaskStopAnalysingError.Message()},
      {5, 5, TaskHasCompleted.Message()},
      {5, 4, TaskHasStopped.Message()},
      {5, -1, TaskHasStopped.Message()},
      {2, 3, ""},
      {5, 3, ""},
      {1, 5, ""},  // other types skip the test
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    SCOPED_TRACE(id);
    Store(id, c.type, c.status, P2p(dir_.File(id)));
    auto r = Stop(id);
    EXPECT_EQ(r["status"], c.info.empty() ? 1 : 0);
    EXPECT_EQ(r["info"], c.info);
    EXPECT_TRUE(Exists(id));
  }
  // Another local account's task is found by its id as well.
  Store("theirs", 5, 5, P2p(dir_.File("theirs")), "other");
  EXPECT_EQ(Stop("theirs")["info"], TaskHasCompleted.Message());
  EXPECT_EQ(Stop("missing")["info"], util::ecode::TaskNotExistErr.Message());

  // A running torrent download is stopped in the engine.
  ASSERT_TRUE(engine_->NewDBTask("acc1", 5, 10, P2p(dir_.File("run")), "run"));
  ASSERT_TRUE(Eventually([&] { return engine_->IsRunning("run") && started_.load() > 0; }));
  ASSERT_TRUE(Eventually([&] {
    auto t = s_.db->GetTaskById("run");
    return t && *t && (*t)->Status == 3;
  }));
  const int before = ended_.load();
  EXPECT_EQ(Stop("run")["status"], 1);
  EXPECT_EQ(ended_.load(), before + 1);
  EXPECT_FALSE(engine_->IsRunning("run"));
}

// ---------------- magnet search ----------------

std::string ResultTextPage(const std::string& text) {
  return "<html><body><div id=\"wall\"><div><span>" + text + "</span><span>x</span></div></div></body></html>";
}

std::string PagerPathPage(int results, const std::string& last_href, bool two_attrs = true) {
  std::string p = "<html><body><div>top</div><div id=\"content\"><div><div>x</div><div>";
  for (int i = 0; i < results; ++i) p += "<div>r</div>";
  p += "</div></div><div></div><div>";
  for (int i = 0; i < 8; ++i) p += "<a class=\"p\" href=\"/page/" + std::to_string(i + 1) + "/\">n</a>";
  p += two_attrs ? "<a class=\"p\" href=\"" + last_href + "\">last</a>" : "<a href=\"" + last_href + "\">last</a>";
  return p + "</div></div></body></html>";
}

std::string PagerQueryPage(int links, const std::string& last_href, bool two_attrs = true) {
  std::string p = "<html><body><div><div></div><div></div><div></div><div></div><div><div><div><div>h</div><div>"
                  "<table><tbody>";
  for (int i = 0; i < links; ++i) p += "<tr><td><a href=\"/m/" + std::to_string(i) + "\">m</a></td></tr>";
  p += "</tbody></table><nav><ul><li><a class=\"l\" href=\"/search?keyword=k&page=1\">1</a></li><li>";
  p += two_attrs ? "<a class=\"l\" href=\"" + last_href + "\">last</a>" : "<a href=\"" + last_href + "\">last</a>";
  return p + "</li></ul></nav></div></div></div></div></div></body></html>";
}

TEST(SearchPageTest, Counters) {
  using torrents::Parser;
  struct Case {
    std::string name;
    Parser parser;
    std::string html;
    int64_t want;
  };
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<div>";
  const std::vector<Case> cases = {
      {"result text", Parser::kResultText, ResultTextPage("大约1234条结果"), 1234},
      {"blanks around digits", Parser::kResultText, ResultTextPage("大约 1234 条结果"), 0},
      {"thousands separator", Parser::kResultText, ResultTextPage("大约1,234条结果"), 0},
      {"no 大约", Parser::kResultText, ResultTextPage("1234条结果"), 0},
      {"second 大约", Parser::kResultText, ResultTextPage("大约12大约34条结果"), 12},
      {"no wall", Parser::kResultText, "<html><body><p>大约5条结果</p></body></html>", 0},
      {"pager path", Parser::kPagerPath, PagerPathPage(20, "/search/k/page/12/"), 240},
      {"no page/", Parser::kPagerPath, PagerPathPage(20, "/search/k/"), 20},
      {"page not a number", Parser::kPagerPath, PagerPathPage(20, "/search/k/page/x/"), 20},
      {"one attribute", Parser::kPagerPath, PagerPathPage(20, "/search/k/page/12/", false), 20},
      {"no pager", Parser::kPagerPath, "<html><body><div></div><div><div><div></div><div><div>a</div></div></div></div></body></html>", 1},
      {"pager query", Parser::kPagerQuery, PagerQueryPage(15, "/search?keyword=k&page=7"), 105},
      {"more parameters", Parser::kPagerQuery, PagerQueryPage(15, "/search?keyword=k&page=7&sort=1"), 1},
      {"no page in link", Parser::kPagerQuery, PagerQueryPage(15, "/search?keyword=k"), 15},
      {"query one attribute", Parser::kPagerQuery, PagerQueryPage(15, "/search?page=7", false), 1},
      {"huge page number wraps", Parser::kPagerQuery, PagerQueryPage(3, "/x?page=9223372036854775807"),
       int64_t(uint64_t(9223372036854775807ll) * 3u)},
      {"empty page", Parser::kResultText, "", -1},
      {"deeply nested tags", Parser::kPagerPath, nested, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = torrents::CountPage(c.html, c.parser);
    if (c.want < 0) {
      EXPECT_FALSE(n.has_value() && *n != 0);
    } else {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, c.want);
    }
  }
}

TEST(SearchPageTest, SiteTableAndAddresses) {
  auto t = torrents::ParseSiteTable("# sites\n\nbt1 http 127.0.0.1:81 countFromResultText\n"
                                    "bt2\thttps\texample.org\tcountFromPagerPath\r\nbt3 http h countFromPagerQuery\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ(torrents::SearchUrl((*t)[0], "a b"), "http://127.0.0.1:81/s/a+b.html");
  EXPECT_EQ(torrents::SearchUrl((*t)[1], "x/y&z=1"), "https://example.org/?s=x%2Fy%26z%3D1");
  EXPECT_EQ(torrents::SearchUrl((*t)[2], "中-_.~"), "http://h/search?keyword=%E4%B8%AD-_.~");
  for (const char* bad : {"k http h", "k ftp h countFromResultText", "k http h/x countFromResultText",
                          "k http h nope", "k http h countFromResultText\nk http g countFromPagerPath",
                          "k http a@h countFromResultText"}) {
    EXPECT_FALSE(torrents::ParseSiteTable(bad)) << bad;
  }
  platform::testing::TempDir dir;
  auto missing = torrents::LoadSiteTable(dir.File("none.tsv"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  std::ofstream(dir.File("bad.tsv")) << "k http\n";
  EXPECT_FALSE(torrents::LoadSiteTable(dir.File("bad.tsv")));
  fs::create_directories(dir.File("adir"));
  EXPECT_FALSE(torrents::LoadSiteTable(dir.File("adir")));
}

// A loopback site answering one page (or a redirect) and recording the targets it was asked.
class Site {
 public:
  Site(int status, std::string body) {
    server_ = std::make_unique<http::Server>([this, status, body](http::Request& req, http::ResponseWriter& w) {
      {
        std::lock_guard l(mu_);
        targets_.push_back(req.target);
      }
      if (status == 302) w.Header().Set("Location", "/elsewhere");
      (void)http::WriteWhole(w, status, body);
    });
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
  }
  uint16_t Port() const { return server_->Port(); }
  std::vector<std::string> Targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<http::Server> server_;
};

// A port that takes connections (the kernel's backlog) and never answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(TorrentRoutesTest, SearchListsEverySiteWithItsCount) {
  Site text(200, ResultTextPage("大约1234条结果"));
  Site path(200, PagerPathPage(20, "/search/k/page/12/"));
  Site query(200, PagerQueryPage(15, "/search?keyword=k&page=7"));
  Site moved(302, PagerPathPage(20, "/search/k/page/12/"));
  Site broken(500, ResultTextPage("大约99条结果"));
  Silent silent;
  auto host = [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  std::ofstream(dir_.File("sites.tsv")) << "a http " << host(text.Port()) << " countFromResultText\n"
                                        << "b http " << host(path.Port()) << " countFromPagerPath\n"
                                        << "c http " << host(query.Port()) << " countFromPagerQuery\n"
                                        << "d http " << host(silent.Port()) << " countFromResultText\n"
                                        << "e http " << host(moved.Port()) << " countFromPagerPath\n"
                                        << "f http " << host(broken.Port()) << " countFromResultText\n";
  s_.p2p_sites_file = dir_.File("sites.tsv");
  Register();
  auto r = Call("torrent", "PpSpider", "/p2p/search?keyword=a+b");
  ASSERT_EQ(r["status"], 1) << r.dump();
  std::map<std::string, std::pair<std::string, int64_t>> got;
  for (const auto& e : r["data"]) got[e["name"]] = {e["url"], e["count"]};
  ASSERT_EQ(got.size(), 6u) << r.dump();
  EXPECT_EQ(got["a"].second, 1234);
  EXPECT_EQ(got["b"].second, 240);
  EXPECT_EQ(got["c"].second, 105);
  EXPECT_EQ(got["d"].second, 0);
  EXPECT_EQ(got["e"].second, 0);
  EXPECT_EQ(got["f"].second, 0);
  EXPECT_EQ(got["a"].first, "http://" + host(text.Port()) + "/s/a+b.html");
  EXPECT_EQ(got["c"].first, "http://" + host(query.Port()) + "/search?keyword=a+b");
  // The fetched addresses carry the keyword escaped as the answered ones; no redirect followed.
  EXPECT_EQ(text.Targets(), std::vector<std::string>{"/s/a+b.html"});
  EXPECT_EQ(path.Targets(), std::vector<std::string>{"/?s=a+b"});
  EXPECT_EQ(moved.Targets(), std::vector<std::string>{"/?s=a+b"});
}

TEST_F(TorrentRoutesTest, EmptySiteTableAnswersAnEmptyList) {
  Register();
  EXPECT_EQ(Call("torrent", "PpSpider", "/p2p/search?keyword=x").dump(), R"({"data":[],"info":"","status":1})");
  std::ofstream(dir_.File("bad.tsv")) << "only two\n";
  s_.p2p_sites_file = dir_.File("bad.tsv");
  HandlerSet set;
  EXPECT_FALSE(AddTorrentHandlers(set, s_));
}

}  // namespace
}  // namespace client::api
