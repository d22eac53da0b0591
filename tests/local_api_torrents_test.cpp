// The torrent routes of the built program, driven with curl: the program runs in a fresh folder
// on loopback ports chosen at run time, with its own site table of loopback search sites. Here
// the upload, the stored record under every hash form, magnet fetches from a BitTorrent session
// of the test that seeds on loopback, the task list and deletion over the program's own `.cl`,
// and the search run against the real program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "platform/encoding/base32.h"
#include "platform/encoding/hex.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;
using nlohmann::json;

// curl's body, or "" when it failed.
std::string Curl(const std::string& args, const std::string& url) {
  auto [out, rc] = Shell("curl -s -g --max-time 60 " + args + " '" + url + "'");
  return rc == 0 ? out : std::string();
}

json CurlJson(const std::string& args, const std::string& url) {
  const std::string body = Curl(args, url);
  auto j = json::parse(body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << body;
  return j;
}

class Program {
 public:
  explicit Program(fs::path dir) : dir_(std::move(dir)) {}
  ~Program() { Kill(); }
  void Start() {
    const std::string exe = (fs::current_path() / "zuln").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(120);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
  }
  int Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
    return Wait(60s);
  }
  // The exit code, or -1 when the program did not end within the limit: then what it was doing
  // is printed and it is killed.
  int Wait(std::chrono::seconds limit) { return WaitForChild(pid_, limit, dir_ / "stderr.txt", dir_ / "stdout.txt"); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// `bittorrent_extra`: further lines of the [bittorrent] table.
void WriteSettings(const fs::path& dir, uint16_t api, uint16_t debug, uint16_t bittorrent = 0,
                   const std::string& bittorrent_extra = "") {
  std::ofstream(dir / "zuln.toml") << "[ports]\n"
                                   << "api = " << api << "\n"
                                   << "debug = " << debug << "\n"
                                   << "gateway = " << FreePort() << "\n"
                                   << "ipfs_api = " << FreePort() << "\n"
                                   << "ipfs_swarm = " << FreePort() << "\n"
                                   << "probe = " << FreePort() << "\n"
                                   << "rpc = " << FreePort() << "\n"
                                   << "rest = " << FreePort() << "\n"
                                   << "prometheus = " << FreePort() << "\n"
                                   << "p2p = " << FreePort() << "\n"
                                   << "bittorrent = " << bittorrent << "\n"
                                   << "[bittorrent]\n"
                                   << "port_mapping = false\n"
                                   << bittorrent_extra
                                   << "[consensus]\n"
                                   << "timeout_propose = \"1s\"\n"
                                   << "timeout_prevote = \"200ms\"\n"
                                   << "timeout_precommit = \"200ms\"\n"
                                   << "timeout_commit = \"300ms\"\n";
}

// ---- a meta-information file written by hand ----

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string FileEntry(int64_t length, const std::vector<std::string>& path) {
  std::string p = "l";
  for (const auto& c : path) p += Str(c);
  return "d6:lengthi" + std::to_string(length) + "e4:path" + p + "ee";
}

struct Torrent {
  std::string bytes;
  std::string hash;
};

// a.mp4 (5 bytes), sub/b.mp4 (7) and sub/c.mp4 (9) in a torrent named "pack".
Torrent PackTorrent() {
  const std::string info = "d5:filesl" + FileEntry(5, {"a.mp4"}) + FileEntry(7, {"sub", "b.mp4"}) +
                           FileEntry(9, {"sub", "c.mp4"}) + "e4:name4:pack12:piece lengthi16384e6:pieces20:" +
                           std::string(20, 'p') + "e";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(info.data(), info.size(), md, &len, EVP_sha1(), nullptr);
  return Torrent{"d8:announce14:http://t/a.php4:info" + info + "e",
                 platform::encoding::HexEncode(platform::ByteView(md, len))};
}

// ---- loopback search sites ----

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
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<std::string> Targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<http::Server> server_;
};

// Takes connections (the kernel's backlog) and never answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string ResultTextPage() {
  return "<html><body><div id=\"wall\"><div><span>大约1234条结果</span></div></div></body></html>";
}

std::string PagerPathPage() {
  std::string p = "<html><body><div>top</div><div id=\"content\"><div><div>x</div><div>";
  for (int i = 0; i < 20; ++i) p += "<div>r</div>";
  p += "</div></div><div></div><div>";
  for (int i = 0; i < 8; ++i) p += "<a class=\"p\" href=\"/page/" + std::to_string(i + 1) + "/\">n</a>";
  return p + "<a class=\"p\" href=\"/search/k/page/12/\">last</a></div></div></body></html>";
}

std::string PagerQueryPage() {
  std::string p = "<html><body><div><div></div><div></div><div></div><div></div><div><div><div><div>h</div><div>"
                  "<table><tbody>";
  for (int i = 0; i < 15; ++i) p += "<tr><td><a href=\"/m/" + std::to_string(i) + "\">m</a></td></tr>";
  p += "</tbody></table><nav><ul><li><a class=\"l\" href=\"/search?keyword=k&page=7\">last</a></li></ul></nav>";
  return p + "</div></div></div></div></div></body></html>";
}

class LocalApiTorrentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = new platform::testing::TempDir("zuln-torrents");
    text_ = new Site(200, ResultTextPage());
    path_ = new Site(200, PagerPathPage());
    query_ = new Site(200, PagerQueryPage());
    moved_ = new Site(302, PagerPathPage());
    silent_ = new Silent();
    std::ofstream(dir_->path / "p2p_sites.tsv") << "# loopback sites of the test\n"
                                                << "s1 http " << text_->Host() << " countFromResultText\n"
                                                << "s2 http " << path_->Host() << " countFromPagerPath\n"
                                                << "s3 http " << query_->Host() << " countFromPagerQuery\n"
                                                << "s4 http " << silent_->Host() << " countFromResultText\n"
                                                << "s5 http " << moved_->Host() << " countFromPagerPath\n";
    api_ = FreePort();
    bt_ = FreePort();
    WriteSettings(dir_->path, api_, FreePort(), bt_);
    program_ = new Program(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([] { return Curl("", Url("/ping")).find("pong") != std::string::npos; }, 180s))
        << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (program_) {
      EXPECT_EQ(program_->Signal(SIGTERM), 143);
    }
    delete program_;
    delete text_;
    delete path_;
    delete query_;
    delete moved_;
    delete silent_;
    delete dir_;
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(api_) + path; }
  static int Sql(const std::string& statements) {
    const fs::path file = dir_->path / "stmt.sql";
    std::ofstream(file) << ".timeout 10000\n" << statements << "\n";
    return Shell("sqlite3 '" + (dir_->path / ".data" / ".cl").string() + "' < '" + file.string() + "'").second;
  }

  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline Site *text_ = nullptr, *path_ = nullptr, *query_ = nullptr, *moved_ = nullptr;
  static inline Silent* silent_ = nullptr;
  static inline uint16_t api_ = 0;
  static inline uint16_t bt_ = 0;  // the program's BitTorrent port
};

void ExpectPack(const json& data, const std::string& hash) {
  EXPECT_EQ(data["status"], 1);
  EXPECT_EQ(data["hash"], hash);
  EXPECT_EQ(data["name"], "pack");
  EXPECT_EQ(data["total"], 21);
  const json want = json::parse(
      R"([{"is_dir":false,"size":5,"name":"a.mp4","content":[]},)"
      R"({"is_dir":true,"size":16,"name":"sub","content":[{"is_dir":false,"size":7,"name":"b.mp4","content":[]},)"
      R"({"is_dir":false,"size":9,"name":"c.mp4","content":[]}]}])");
  EXPECT_EQ(data["info"], want);
}

TEST_F(LocalApiTorrentsTest, UploadThenEveryHashFormAnswersTheStoredRecord) {
  const Torrent t = PackTorrent();
  const fs::path file = dir_->path / "pack.torrent";
  std::ofstream(file, std::ios::binary) << t.bytes;
  auto up = CurlJson("-F 'torrent=@" + file.string() + "'", Url("/p2p/metadata/file"));
  ASSERT_EQ(up["status"], 1) << up.dump();
  ExpectPack(up["data"], t.hash);

  std::string upper = t.hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto raw = platform::encoding::HexDecode(t.hash);
  ASSERT_TRUE(raw);
  for (const std::string& form : {upper, platform::encoding::Base32Encode(*raw), "magnet:?xt=urn:btih:" + upper + "%26dn%3Dpack"}) {
    SCOPED_TRACE(form);
    auto r = CurlJson("", Url("/p2p/metadata/hash?hash=" + form));
    ASSERT_EQ(r["status"], 1) << r.dump();
    ExpectPack(r["data"], t.hash);
  }

  const fs::path big = dir_->path / "big.torrent";
  std::ofstream(big, std::ios::binary) << std::string(10485760, 'x');
  auto refused = CurlJson("-F 'torrent=@" + big.string() + "'", Url("/p2p/metadata/file"));
  EXPECT_EQ(refused["status"], 0);
  EXPECT_EQ(refused["info"], "文件不能大于10M") << refused.dump();
  const fs::path caps = dir_->path / "pack.TORRENT";
  std::ofstream(caps, std::ios::binary) << t.bytes;
  EXPECT_EQ(CurlJson("-F 'torrent=@" + caps.string() + "'", Url("/p2p/metadata/file"))["status"], 0);
}

// The program's BitTorrent session starts a fetch that no peer can answer here: the row is
// answered waiting (status 0) and stays so.
TEST_F(LocalApiTorrentsTest, AHashNoPeerHasStaysWaiting) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  auto r = CurlJson("", Url("/p2p/metadata/hash?hash=" + hex));
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["status"], 0) << r.dump();
  EXPECT_EQ(r["data"]["hash"], hex) << r.dump();
  auto [rows, rc] = Shell("sqlite3 '" + (dir_->path / ".data" / ".cl").string() +
                          "' \"select status from p2p_meta_info where hash='" + hex + "'\"");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rows, "0\n");
}

// ---- magnet fetches from a seeding session of the test ----

namespace lt = libtorrent;

struct Seeded {
  std::string hash;
  lt::torrent_handle handle;
};

// A BitTorrent session of the test that seeds on loopback, with DHT, local discovery and port
// mapping off, so the program can learn the torrents from nobody else.
class Seeder {
 public:
  explicit Seeder(fs::path dir) : dir_(std::move(dir)) {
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
  // Seeds a v1 torrent `name` of a.mp4 (5,000 bytes), sub/b.mp4 (7,000) and sub/c.mp4 (9,000).
  Seeded Seed(const std::string& name) {
    fs::create_directories(dir_ / name / "sub");
    std::ofstream(dir_ / name / "a.mp4") << std::string(5000, 'a');
    std::ofstream(dir_ / name / "sub" / "b.mp4") << std::string(7000, 'b');
    std::ofstream(dir_ / name / "sub" / "c.mp4") << std::string(9000, 'c');
    lt::file_storage files;
    lt::add_files(files, (dir_ / name).string());
    lt::create_torrent t(files, 16384, lt::create_torrent::v1_only);
    lt::set_piece_hashes(t, dir_.string());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), t.generate());
    lt::add_torrent_params a;
    a.ti = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), long(bytes.size())), lt::from_span);
    std::ostringstream hash;
    hash << a.ti->info_hashes().v1;
    a.save_path = dir_.string();
    a.flags |= lt::torrent_flags::seed_mode;
    return Seeded{hash.str(), session_->add_torrent(std::move(a))};
  }
  uint16_t Port() {
    uint16_t port = 0;
    Eventually([&] { return (port = session_->listen_port()) != 0; }, 60s);
    return port;
  }

 private:
  fs::path dir_;
  std::unique_ptr<lt::session> session_;
};

void ExpectSeededTree(const json& data, const std::string& hash, const std::string& name) {
  EXPECT_EQ(data["status"], 1);
  EXPECT_EQ(data["hash"], hash);
  EXPECT_EQ(data["name"], name);
  EXPECT_EQ(data["total"], 21000);
  const json want = json::parse(
      R"([{"is_dir":false,"size":5000,"name":"a.mp4","content":[]},)"
      R"({"is_dir":true,"size":16000,"name":"sub","content":[{"is_dir":false,"size":7000,"name":"b.mp4","content":[]},)"
      R"({"is_dir":false,"size":9000,"name":"c.mp4","content":[]}]}])");
  EXPECT_EQ(data["info"], want);
}

// The program offers its fetch no peer of its own here, so the seeder dials the program's
// BitTorrent port while the front-end polls: the meta-information comes from that peer.
TEST_F(LocalApiTorrentsTest, MagnetPollsFetchFromASeedingPeerUntilTheRecordIsStored) {
  Seeder seeder(dir_->path / "seeder");
  const Seeded one = seeder.Seed("fetched-one");
  const Seeded two = seeder.Seed("fetched-two");
  std::string upper = one.hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto raw = platform::encoding::HexDecode(two.hash);
  ASSERT_TRUE(raw);
  struct Case {
    const Seeded* seeded;
    std::string form, name;
  };
  for (const auto& c : {Case{&one, upper, "fetched-one"}, Case{&two, platform::encoding::Base32Encode(*raw), "fetched-two"}}) {
    SCOPED_TRACE(c.form);
    auto first = CurlJson("", Url("/p2p/metadata/hash?hash=" + c.form));
    ASSERT_EQ(first["status"], 1) << first.dump();
    EXPECT_EQ(first["data"]["hash"], c.seeded->hash);
    json last;
    ASSERT_TRUE(Eventually(
        [&] {
          c.seeded->handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), bt_));
          last = CurlJson("", Url("/p2p/metadata/hash?hash=" + c.form));
          return last["status"] == 1 && last["data"]["status"] == 1;
        },
        180s))
        << last.dump();
    ExpectSeededTree(last["data"], c.seeded->hash, c.name);
  }
  auto [rows, rc] = Shell("sqlite3 '" + (dir_->path / ".data" / ".cl").string() +
                          "' \"select hash, status from p2p_meta_info where hash in ('" + one.hash + "','" + two.hash +
                          "') order by hash\"");
  EXPECT_EQ(rc, 0);
  std::vector<std::string> want = {one.hash + "|1", two.hash + "|1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want[0] + "\n" + want[1] + "\n");

  // A poll for another hash ends the running fetch at once instead of after its 120 s.
  const std::string waiting = "1111111111111111111111111111111111111111";
  const std::string other = "2222222222222222222222222222222222222222";
  EXPECT_EQ(CurlJson("", Url("/p2p/metadata/hash?hash=" + waiting))["data"]["status"], 0);
  EXPECT_EQ(CurlJson("", Url("/p2p/metadata/hash?hash=" + other))["data"]["status"], 0);
  EXPECT_TRUE(Eventually(
      [&] {
        std::istringstream log(ReadFile(dir_->path / "stderr.txt"));
        for (std::string line; std::getline(log, line);) {
          if (line.find("drop metaInfo task") != std::string::npos && line.find(waiting) != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << ReadFile(dir_->path / "stderr.txt");
}

// The seeder named in the program's settings as its LAN peer is the one the fetches reach.
TEST(LocalApiTorrentsPeerTest, TheConfiguredPeerHandsOverTheMetaInformation) {
  platform::testing::TempDir dir("zuln-torrents-peer");
  Seeder seeder(dir.path / "seeder");
  const Seeded one = seeder.Seed("offered-one");
  const Seeded two = seeder.Seed("offered-two");
  const uint16_t api = FreePort();
  WriteSettings(dir.path, api, FreePort(), 0,
                "lan_peer = \"127.0.0.1:" + std::to_string(seeder.Port()) + "\"\nseed_peer = \"\"\n");
  Program program(dir.path);
  program.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(api);
  ASSERT_TRUE(Eventually([&] { return Curl("", base + "/ping").find("pong") != std::string::npos; }, 180s))
      << ReadFile(dir.path / "stderr.txt");
  std::string upper = one.hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto raw = platform::encoding::HexDecode(two.hash);
  ASSERT_TRUE(raw);
  struct Case {
    const Seeded* seeded;
    std::string form, name;
  };
  for (const auto& c : {Case{&one, upper, "offered-one"}, Case{&two, platform::encoding::Base32Encode(*raw), "offered-two"}}) {
    SCOPED_TRACE(c.form);
    json last;
    ASSERT_TRUE(Eventually(
        [&] {
          last = CurlJson("", base + "/p2p/metadata/hash?hash=" + c.form);
          return last["status"] == 1 && last["data"]["status"] == 1;
        },
        180s))
        << last.dump();
    ExpectSeededTree(last["data"], c.seeded->hash, c.name);
  }
  EXPECT_EQ(program.Signal(SIGTERM), 143);
}

TEST_F(LocalApiTorrentsTest, DeletingACompletedDownloadLeavesLinkedFilesAlone) {
  const fs::path folder = dir_->path / "downloads" / "pack";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "b.mp4") << "b";
  const fs::path outside = dir_->path / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, folder / "link.txt");
  const std::string content =
      json{{"data_hash", "ih"}, {"title", "pack"}, {"download_path", folder.string()}, {"is_dir", true}}.dump();
  ASSERT_EQ(Sql("insert into account(account,name,nick_name,mnemonic,prompt,tokens,password,is_selected) "
                "values('acc1','n','','','','[]','',1);\n"
                "insert into task(task_id,account,type,msg,now,total,process,speed_byte,left_time,next_id,hash,"
                "status,content,create_time,update_time) values('t1','acc1',5,'',0,21,1000,0,0,'','ih',5,'" +
                content + "',1,2);"),
            0);
  auto list = CurlJson("", Url("/source/task/complete"));
  ASSERT_EQ(list["status"], 1) << list.dump();
  ASSERT_EQ(list["data"]["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"]["data"][0]["task_id"], "t1");
  EXPECT_EQ(list["data"]["data"][0]["msg"], "");
  EXPECT_EQ(list["data"]["data"][0]["play_path"], folder.string());

  auto del = CurlJson("", Url("/torrent/delOne?task_id=t1"));
  EXPECT_EQ(del["status"], 1) << del.dump();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(ReadFile(outside), "keep");
  auto after = CurlJson("", Url("/source/task/complete?page_size=5"));
  EXPECT_EQ(after["data"]["data"], nullptr);
  EXPECT_EQ(after["data"]["total"], 0);
  EXPECT_EQ(after["data"]["per_page"], 5);
  EXPECT_EQ(CurlJson("", Url("/torrent/delOne?task_id=t1"))["status"], 0);
}

TEST_F(LocalApiTorrentsTest, SearchListsEverySiteAndSendsTheKeywordEscaped) {
  auto r = CurlJson("", Url("/p2p/search?keyword=a%20b"));
  ASSERT_EQ(r["status"], 1) << r.dump();
  std::map<std::string, std::pair<std::string, int64_t>> got;
  for (const auto& e : r["data"]) got[e["name"]] = {e["url"], e["count"]};
  ASSERT_EQ(got.size(), 5u) << r.dump();
  EXPECT_EQ(got["s1"], std::make_pair("http://" + text_->Host() + "/s/a+b.html", int64_t(1234)));
  EXPECT_EQ(got["s2"], std::make_pair("http://" + path_->Host() + "/?s=a+b", int64_t(240)));
  EXPECT_EQ(got["s3"], std::make_pair("http://" + query_->Host() + "/search?keyword=a+b", int64_t(105)));
  EXPECT_EQ(got["s4"].second, 0);  // held past the read time-out
  EXPECT_EQ(got["s5"].second, 0);  // a redirect is not followed
  EXPECT_EQ(text_->Targets(), std::vector<std::string>{"/s/a+b.html"});
  EXPECT_EQ(query_->Targets(), std::vector<std::string>{"/search?keyword=a+b"});
  EXPECT_EQ(moved_->Targets(), std::vector<std::string>{"/?s=a+b"});
}

TEST(LocalApiTorrentsStartTest, AMalformedSiteTableStopsTheStartWithAClearError) {
  platform::testing::TempDir dir("zuln-torrents-sites");
  WriteSettings(dir.path, FreePort(), FreePort());
  std::ofstream(dir.path / "p2p_sites.tsv") << "s1 gopher 127.0.0.1:1 countFromResultText\n";
  Program p(dir.path);
  p.Start();
  EXPECT_EQ(p.Wait(240s), 0);
  const std::string err = ReadFile(dir.path / "stderr.txt");
  EXPECT_NE(err.find("p2p_sites.tsv: site table line 1: scheme must be http or https"), std::string::npos) << err;
  EXPECT_EQ(err.find("api启动成功"), std::string::npos) << err;
}

}  // namespace
