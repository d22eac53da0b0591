// The whole program across a network of four validators, driven from outside through the local
// APIs as the front-ends would. The test makes the network itself: four key sets and local
// geneses merged into one genesis of four equal validators. Three full programs (A, B, C) and a
// fourth node that runs only the chain (D) start in folders of their own, every port of each on
// loopback and chosen at run time, with short consensus time-outs; D dials the three programs'
// chain nodes, and the IPFS nodes of B and C bootstrap to A's. A publishes a video, C finds it by
// name, B downloads it (its blocks can come only from A, over the block exchange) and buys it.
// B's contribution row then names the account A serves with, and the next block pays the
// split of the price to A's accounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

json Parse(const std::string& out) {
  auto j = json::parse(out, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

// The text member `key` of `j`; "" when `j` is no object or the member is absent or no text.
std::string Str(const json& j, const std::string& key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// A child process in its own folder, its output appended to stdout.txt and stderr.txt there.
class Child {
 public:
  Child(fs::path dir, std::string exe, std::vector<std::string> args)
      : dir_(std::move(dir)), exe_(std::move(exe)), args_(std::move(args)) {}
  ~Child() { Kill(); }
  void Start() {
    std::vector<char*> argv{exe_.data()};
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies leaves no program running.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::chdir(dir_.c_str()) != 0) _exit(120);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(exe_.c_str(), argv.data());
      _exit(121);
    }
  }
  // SIGTERM, then the exit code (128 + signal for a signal death; -1 when it did not end within
  // 60 s: then what it was doing is printed and it is killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return WaitForChild(pid_, 60s, dir_ / "stderr.txt", dir_ / "stdout.txt");
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  // The last lines of what the child wrote, for failure messages.
  std::string Logs() const {
    auto tail = [](const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; };
    return "\n--- " + dir_.filename().string() + " stdout ---\n" + tail(ReadFile(dir_ / "stdout.txt")) + "\n--- " +
           dir_.filename().string() + " stderr ---\n" + tail(ReadFile(dir_ / "stderr.txt"));
  }

 private:
  fs::path dir_;
  std::string exe_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Standard-unit coin text ("12.5", "0.000010") in base units (millionths).
// -1 for anything else.
int64_t BaseUnits(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return -1;
  const size_t dot = text.find('.');
  std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  frac.resize(6, '0');
  if (frac.find('.') != std::string::npos) return -1;
  return std::stoll(whole.empty() ? "0" : whole) * 1000000 + std::stoll(frac);
}

// One node of the network: its folder, its ports, its chain node id.
struct Node {
  std::string name;
  fs::path dir;
  uint16_t p2p = FreePort(), rpc = FreePort(), rest = FreePort(), prometheus = FreePort();
  std::string node_id;
  std::unique_ptr<Child> proc;

  fs::path Config() const { return dir / ".data" / "config"; }
  std::string ChainAddr() const { return node_id + "@127.0.0.1:" + std::to_string(p2p); }

  // A JSON-RPC call to the chain node's RPC server (an empty object when it does not answer).
  json Rpc(const std::string& method, const json& params = json::object()) const {
    const json req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto [out, rc] = Shell("curl -s --max-time 30 -H 'Content-Type: application/json' -d " + Quote(req.dump()) +
                           " http://127.0.0.1:" + std::to_string(rpc) + "/");
    return rc == 0 ? Parse(out) : json::object();
  }
  int64_t Height() const {
    auto st = Rpc("status");
    try {
      return std::stoll(Str(st["result"]["sync_info"], "latest_block_height"));
    } catch (...) {
      return -1;
    }
  }
  // The account's kqz in base units as the chain held it at `height`; 0 for an account the
  // chain does not know or one without kqz, -1 when the query did not answer.
  int64_t Kqz(const std::string& address, int64_t height) const {
    const std::string data = R"({"Address":")" + address + R"("})";
    auto r = Rpc("abci_query", {{"path", "custom/acc/account"},
                                {"data", platform::encoding::HexEncodeUpper(platform::ToBytes(data))},
                                {"height", std::to_string(height)},
                                {"prove", false}});
    if (!r.contains("result")) return -1;
    const auto& resp = r["result"]["response"];
    if (!resp.contains("value") || !resp["value"].is_string()) return 0;
    auto bytes = platform::encoding::Base64Decode(resp["value"].get<std::string>());
    if (!bytes) return -1;
    auto acc = Parse(std::string(bytes->begin(), bytes->end()));
    if (!acc.contains("value") || !acc["value"].contains("coins") || !acc["value"]["coins"].is_array()) return 0;
    for (const auto& c : acc["value"]["coins"]) {
      if (Str(c, "denom") == "kqz") return BaseUnits(Str(c, "amount"));
    }
    return 0;
  }
};

// A full program: a node with the local API, the IPFS node and the rest.
struct Program : Node {
  uint16_t api = FreePort(), debug = FreePort(), gateway = FreePort(), ipfs_api = FreePort(),
           ipfs_swarm = FreePort();
  std::string peer_id;  // the IPFS node's

  fs::path IpfsRepo() const { return dir / ".zuln" / "data"; }
  // The swarm listens on QUIC only, as the network's peers dial it.
  std::string SwarmAddr() const {
    return "/ip4/127.0.0.1/udp/" + std::to_string(ipfs_swarm) + "/quic/p2p/" + peer_id;
  }

  void WriteSettings(const std::string& ipfs_seed) const {
    std::ofstream(dir / "zuln.toml") << "[ports]\n"
                                     << "api = " << api << "\n"
                                     << "debug = " << debug << "\n"
                                     << "gateway = " << gateway << "\n"
                                     << "ipfs_api = " << ipfs_api << "\n"
                                     << "ipfs_swarm = " << ipfs_swarm << "\n"
                                     << "probe = " << FreePort() << "\n"
                                     << "rpc = " << rpc << "\n"
                                     << "rest = " << rest << "\n"
                                     << "prometheus = " << prometheus << "\n"
                                     << "p2p = " << p2p << "\n"
                                     << "bittorrent = 0\n"
                                     << "[bittorrent]\n"
                                     << "port_mapping = false\n"
                                     << "[ipfs]\n"
                                     << "seed = \"" << ipfs_seed << "\"\n"
                                     << "[consensus]\n"
                                     << "timeout_propose = \"1s\"\n"
                                     << "timeout_prevote = \"200ms\"\n"
                                     << "timeout_precommit = \"200ms\"\n"
                                     << "timeout_commit = \"300ms\"\n";
  }

  std::string Url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(api) + p; }
  json Get(const std::string& path_and_query) const {
    auto [out, rc] = Shell("curl -s -g --max-time 60 " + Quote(Url(path_and_query)));
    return rc == 0 ? Parse(out) : json::object();
  }
  json Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) const {
    std::string args;
    for (const auto& [k, v] : form) args += " --data-urlencode " + Quote(k + "=" + v);
    auto [out, rc] = Shell("curl -s -g --max-time 60 -X POST" + args + " " + Quote(Url(path)));
    return rc == 0 ? Parse(out) : json::object();
  }
  std::string Sql(const std::string& statement) const {
    fs::path db;
    for (const auto& e : fs::recursive_directory_iterator(dir / ".data")) {
      if (e.path().filename() == ".cl") db = e.path();
    }
    auto [out, rc] = Shell("sqlite3 -cmd '.timeout 10000' " + Quote(db.string()) + " " + Quote(statement));
    return rc == 0 ? Trim(out) : "<sqlite3 failed>";
  }
  // The genesis account this program's first keys hold: name, address, password.
  std::map<std::string, std::string> Genesis() const {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(Config() / "genesis_account.txt"));
    for (std::string line; std::getline(in, line);) {
      const size_t c = line.find(": ");
      if (c != std::string::npos) out[line.substr(0, c)] = line.substr(c + 2);
    }
    return out;
  }
  // Makes `address` (a key of this program's wallet store) the selected account, as the
  // account list shows the keys the store holds.
  std::string SelectStoredAccount(const std::string& address, const std::string& name) const {
    return Sql("INSERT INTO account (account, name, nick_name, mnemonic, prompt, tokens, password, is_selected) "
               "VALUES ('" + address + "', '" + name + "', '', '', '', '[]', '', 1)");
  }
  // Follows a task and the tasks it hands on to (status 6 with next_id) until one ends 5; false
  // when one fails (-1) or the limit passes. `seen` holds the last row read, for the message.
  bool TaskEnds5(const std::string& task_id, std::string& seen, std::chrono::seconds limit) const {
    std::string id = task_id;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string row = Sql("SELECT status, next_id, msg FROM task WHERE task_id = '" + id + "'");
      seen = name + " " + id + ": " + row;
      const size_t bar = row.find('|');
      const std::string status = row.substr(0, bar);
      if (status == "5") return true;
      if (status == "-1") return false;
      if (status == "6" && bar != std::string::npos) {
        const std::string next = row.substr(bar + 1, row.find('|', bar + 1) - bar - 1);
        if (!next.empty()) id = next;
      }
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
};

class WholeProgram4vTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path build = fs::current_path();
    ASSERT_TRUE(fs::exists(build / "zuln")) << "run from the build folder";
    ASSERT_TRUE(fs::exists(build / "tests" / "chain_node_program")) << "the chain-only node is not built";
    ASSERT_TRUE(fs::exists(build / "tests" / "ipfs_run_program")) << "the IPFS console program is not built";
    root_ = std::make_unique<platform::testing::TempDir>("zuln-4v");
    for (const char* n : {"A", "B", "C"}) {
      programs_.push_back(std::make_unique<Program>());
      programs_.back()->name = n;
    }
    d_.name = "D";
    std::vector<Node*> all{programs_[0].get(), programs_[1].get(), programs_[2].get(), &d_};
    for (Node* n : all) {
      n->dir = root_->path / n->name;
      fs::create_directories(n->dir);
    }

    // The network: each node's keys and local genesis, made in parallel, then merged into one
    // genesis of four validators that every node gets.
    std::string cmd;
    for (Node* n : all) {
      cmd += Quote((build / "tests" / "chain_node_program").string()) + " init " + Quote((n->dir / ".data").string()) +
             " " + std::to_string(n->p2p) + " validator-" + n->name + " > " + Quote((n->dir / "node_id").string()) +
             " 2>&1 & ";
    }
    auto [initOut, initRc] = Shell(cmd + "wait");
    ASSERT_EQ(initRc, 0) << "start-up: chain keys: " << initOut;
    for (Node* n : all) {
      n->node_id = Trim(ReadFile(n->dir / "node_id"));
      ASSERT_EQ(n->node_id.size(), 40u) << "start-up: chain keys of " << n->name << ": " << n->node_id;
    }
    // D's genesis is the base: its distribution settings and time; every other node adds its
    // genesis account and the genesis transaction that bonds its validator.
    auto genesis = ojson::parse(ReadFile(d_.Config() / "genesis.json"), nullptr, false);
    ASSERT_TRUE(genesis.is_object()) << "start-up: D's genesis";
    for (size_t i = 0; i < 3; ++i) {
      auto other = ojson::parse(ReadFile(programs_[i]->Config() / "genesis.json"), nullptr, false);
      ASSERT_TRUE(other.is_object()) << "start-up: " << programs_[i]->name << "'s genesis";
      for (const auto& acc : other["app_state"]["auth"]["accounts"]) genesis["app_state"]["auth"]["accounts"].push_back(acc);
      for (const auto& tx : other["app_state"]["genutil"]["gentxs"]) genesis["app_state"]["genutil"]["gentxs"].push_back(tx);
    }
    ASSERT_EQ(genesis["app_state"]["genutil"]["gentxs"].size(), 4u) << "start-up: merged genesis";
    for (Node* n : all) std::ofstream(n->Config() / "genesis.json", std::ios::trunc) << genesis.dump(2);

    // The IPFS repositories, made before the start so every peer id is known: A bootstraps to B,
    // B and C to A.
    for (auto& p : programs_) {
      fs::create_directories(p->IpfsRepo());
      auto [out, rc] = Shell("IPFS_PATH=" + Quote(p->IpfsRepo().string()) + " " +
                             Quote((build / "tests" / "ipfs_run_program").string()) + " init 2>&1");
      ASSERT_EQ(rc, 0) << "start-up: IPFS repository of " << p->name << ": " << out;
      auto config = Parse(ReadFile(p->IpfsRepo() / "config"));
      ASSERT_TRUE(config.contains("Identity") && config["Identity"]["PeerID"].is_string())
          << "start-up: no peer id for " << p->name;
      p->peer_id = config["Identity"]["PeerID"];
    }
    A().WriteSettings(B().SwarmAddr());
    B().WriteSettings(A().SwarmAddr());
    C().WriteSettings(A().SwarmAddr());

    // D dials the three programs' chain nodes and keeps dialling them; the programs dial no one.
    const std::string peers = A().ChainAddr() + "," + B().ChainAddr() + "," + C().ChainAddr();
    d_.proc = std::make_unique<Child>(
        d_.dir, (build / "tests" / "chain_node_program").string(),
        std::vector<std::string>{"run", (d_.dir / ".data").string(), std::to_string(d_.p2p), std::to_string(d_.rpc),
                                 std::to_string(d_.rest), std::to_string(d_.prometheus), peers, "1s", "200ms", "200ms",
                                 "300ms"});
    for (auto& p : programs_) {
      p->proc = std::make_unique<Child>(p->dir, (build / "zuln").string(), std::vector<std::string>{});
      p->proc->Start();
    }
    d_.proc->Start();
    for (auto& p : programs_) {
      ASSERT_TRUE(Eventually([&] { return Str(p->Get("/ping"), "data") == "pong"; }, 300s))
          << "start-up: the local API of " << p->name << " never answered" << p->proc->Logs();
    }
    ASSERT_TRUE(Eventually([&] { return d_.Height() >= 2; }, 180s))
        << "start-up: the network of four makes no blocks: " << d_.Rpc("net_info").dump() << Logs();
    auto validators = d_.Rpc("validators");
    ASSERT_TRUE(validators["result"]["validators"].is_array()) << "start-up: " << validators.dump();
    ASSERT_EQ(validators["result"]["validators"].size(), 4u) << "start-up: the network is not one of four validators";
  }

  void TearDown() override {
    for (auto& p : programs_) {
      if (p->proc) {
        EXPECT_EQ(p->proc->Stop(), 143) << p->name << " did not stop cleanly" << p->proc->Logs();
      }
    }
    if (d_.proc) {
      EXPECT_EQ(d_.proc->Stop(), 143) << "D did not stop cleanly" << d_.proc->Logs();
    }
    programs_.clear();
    root_.reset();
  }

  Program& A() { return *programs_[0]; }
  Program& B() { return *programs_[1]; }
  Program& C() { return *programs_[2]; }

  std::string Logs() const {
    std::string out;
    for (const auto& p : programs_) {
      if (p->proc) out += p->proc->Logs();
    }
    if (d_.proc) out += d_.proc->Logs();
    return out;
  }

  std::unique_ptr<platform::testing::TempDir> root_;
  std::vector<std::unique_ptr<Program>> programs_;
  Node d_;
};

TEST_F(WholeProgram4vTest, PublishOnASearchOnCDownloadAndBuyOnBAcrossFourValidators) {
  // ---- step 1: the accounts. Each program selects the genesis account its keys hold. A also
  // makes a second wallet and serves its blocks under it (the shared account), so B's
  // contribution row can show that the blocks came from A and not from the creator fallback.
  auto gA = A().Genesis(), gB = B().Genesis(), gC = C().Genesis();
  for (auto* g : {&gA, &gB, &gC}) {
    ASSERT_FALSE((*g)["address"].empty()) << "step 1: a genesis account file is missing";
  }
  ASSERT_EQ(A().SelectStoredAccount(gA["address"], gA["name"]), "") << "step 1: selecting A's account";
  ASSERT_EQ(B().SelectStoredAccount(gB["address"], gB["name"]), "") << "step 1: selecting B's account";
  ASSERT_EQ(C().SelectStoredAccount(gC["address"], gC["name"]), "") << "step 1: selecting C's account";
  auto w = A().Post("/account/account", {{"name", "server"}, {"pwd", "server-pass-1"}, {"repwd", "server-pass-1"},
                                         {"accept", "true"}});
  ASSERT_EQ(w["status"], 1) << "step 1: A's serving wallet: " << w.dump();
  const std::string server = Str(w, "data");
  ASSERT_EQ(A().Get("/account/current")["data"]["account"], gA["address"]) << "step 1: A's creator is not selected";
  auto shared = A().Post("/config/set", {{"key", "shared_account"}, {"value", server}});
  ASSERT_EQ(shared["status"], 1) << "step 1: A's shared account: " << shared.dump();
  const fs::path downloads = B().dir / "downloads";
  auto dl = B().Post("/config/set", {{"key", "download_path"}, {"value", downloads.string()}});
  ASSERT_EQ(dl["status"], 1) << "step 1: B's download folder: " << dl.dump();

  // ---- step 2: publish on A a video of about 2 MiB made by ffmpeg. Its noise has a seed of its
  // own: the copy leaves all but the first 512 KiB as they are, and a clip that other runs of the
  // program on this machine (which local discovery connects) also publish would have blocks they
  // could supply too.
  const fs::path folder = A().dir / "to-publish";
  fs::create_directories(folder);
  const fs::path source = folder / "clip.mp4";
  const unsigned seed = std::random_device{}() % 1000000;
  auto [ff, ffrc] = Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=640x480:rate=25 -t 8 "
                          "-vf noise=alls=12:allf=t:all_seed=" + std::to_string(seed) +
                          " -c:v mpeg4 -q:v 2 -pix_fmt yuv420p -fs 2097152 -y " + Quote(source.string()) + " 2>&1");
  ASSERT_EQ(ffrc, 0) << "step 2: ffmpeg: " << ff;
  ASSERT_GT(fs::file_size(source), 1u << 20) << "step 2: the video is too small";
  auto bind = A().Post("/publisher/bind", {{"intro", "four validators"}, {"pwd", gA["password"]}});
  ASSERT_EQ(bind["status"], 1) << "step 2: publisher binding: " << bind.dump();
  ASSERT_TRUE(Eventually([&] { return A().Get("/account/publisher")["status"] == 1; }, 180s))
      << "step 2: the publisher binding never reached the chain" << Logs();
  auto job = A().Get("/source/hash?file=" + folder.string());
  ASSERT_EQ(job["status"], 1) << "step 2: hash job: " << job.dump();
  const std::string hash_id = Str(job, "data");
  json st;
  ASSERT_TRUE(Eventually([&] {
    st = A().Get("/source/hash/status?hash_id=" + hash_id);
    return st.contains("data") && st["data"].is_object() && st["data"]["status"] != 0;
  }, 300s)) << "step 2: the hash job never ended: " << st.dump();
  ASSERT_EQ(st["data"]["status"], 1) << "step 2: hash job: " << st.dump();
  const std::string title = "fourvalidatorsclip";
  const std::string now = std::to_string(std::time(nullptr));
  auto pub = A().Post("/source/publish", {{"hash_id", hash_id}, {"price", "1"}, {"source_name", title},
                                          {"finish_time", now}, {"publish_time", now}, {"author", "e2e"},
                                          {"pwd", gA["password"]}});
  ASSERT_EQ(pub["status"], 1) << "step 2: publish: " << pub.dump();
  std::string seen;
  ASSERT_TRUE(A().TaskEnds5(Str(pub, "data"), seen, 600s))
      << "step 2: the publish task did not end 5: " << seen << Logs();

  // ---- step 3: the name search on C, whose index learnt the resource from the blocks.
  json found;
  std::string data_hash;
  ASSERT_TRUE(Eventually([&] {
    found = C().Get("/source/search/name?ex_type=0&name=" + title);
    if (found["status"] != 1 || !found["data"]["data"].is_array()) return false;
    for (const auto& r : found["data"]["data"]) {
      if (Str(r, "name") == title) data_hash = Str(r, "datahash");
    }
    return !data_hash.empty();
  }, 180s)) << "step 3: the name search on C never found the resource: " << found.dump();

  // ---- step 4: B downloads it. Only A holds the blocks, so they come over the block exchange
  // from A's IPFS node, which B's bootstrapped to.
  json peersB;
  std::string addrA;
  ASSERT_TRUE(Eventually([&] {
    peersB = B().Get("/ipfs/peers");
    if (!peersB["data"].is_array()) return false;
    for (const auto& p : peersB["data"]) {
      if (Str(p, "peer_id") == A().peer_id) addrA = Str(p, "peer_address");
    }
    return !addrA.empty();
  }, 120s)) << "step 4: B's IPFS node is not connected to A's: " << peersB.dump();
  // Over QUIC, from the port A's swarm listens on whichever side dialled (dials leave from the
  // listening socket), on loopback or on this machine's own interface address (which the nodes
  // learn from each other); the route adds "/p2p".
  const std::string quicA = "/udp/" + std::to_string(A().ipfs_swarm) + "/quic/p2p";
  EXPECT_TRUE(addrA.starts_with("/ip4/") && addrA.ends_with(quicA)) << peersB.dump();
  auto down = B().Get("/source/download?is_copyright=true&data_hash=" + data_hash);
  ASSERT_EQ(down["status"], 1) << "step 4: download: " << down.dump();
  const std::string download_task = Str(down, "data");
  ASSERT_TRUE(B().TaskEnds5(download_task, seen, 600s))
      << "step 4: the download task did not end 5: " << seen << Logs();
  // The copy came whole: the source's size, and past the encrypted first 512 KiB its bytes.
  const json task = Parse(B().Sql("SELECT content FROM task WHERE task_id = '" + download_task + "'"));
  const fs::path got = Str(task, "download_path");
  fs::path copy;
  if (!got.empty() && fs::is_directory(got)) {
    for (const auto& e : fs::recursive_directory_iterator(got)) {
      if (e.is_regular_file() && e.path().extension() == ".cmp4") copy = e.path();
    }
  }
  ASSERT_FALSE(copy.empty()) << "step 4: no encrypted copy under " << got << ": " << task.dump();
  const std::string source_bytes = ReadFile(source), copy_bytes = ReadFile(copy);
  ASSERT_EQ(copy_bytes.size(), source_bytes.size()) << "step 4: " << copy;
  EXPECT_TRUE(copy_bytes.substr(512 * 1024) == source_bytes.substr(512 * 1024)) << "step 4: the copy differs";
  EXPECT_FALSE(copy_bytes.substr(0, 512 * 1024) == source_bytes.substr(0, 512 * 1024)) << "step 4: not encrypted";
  const std::string row = B().Sql("SELECT contribute_list FROM contribute WHERE data_hash = '" + data_hash + "'");
  EXPECT_EQ(row, server + ":1000") << "step 4: B's contribution row does not name the account A serves with (A's "
                                      "creator is " << gA["address"] << ")";

  // ---- step 5: B buys it.
  auto buy = B().Post("/source/buy", {{"data_hash", data_hash}, {"pwd", gB["password"]}});
  ASSERT_EQ(buy["status"], 1) << "step 5: buy: " << buy.dump();
  const std::string buy_task = Str(buy, "data");
  ASSERT_TRUE(B().TaskEnds5(buy_task, seen, 300s)) << "step 5: the buy task did not end 5: " << seen;
  const json content = Parse(B().Sql("SELECT content FROM task WHERE task_id = '" + buy_task + "'"));
  const std::string tx_hash = Str(content, "tx_hash");
  ASSERT_FALSE(tx_hash.empty()) << "step 5: the buy task holds no transaction: " << content.dump();

  // ---- step 6: the split. The buy's block H records the parts due; block H + 1 pays them, so
  // A's two accounts hold at H + 1 exactly what they held at H plus their parts.
  auto hash_bytes = platform::encoding::HexDecode(tx_hash);
  ASSERT_TRUE(hash_bytes.has_value()) << "step 6: transaction hash " << tx_hash;
  json tx;
  ASSERT_TRUE(Eventually([&] {
    tx = d_.Rpc("tx", {{"hash", platform::encoding::Base64Encode(*hash_bytes)}, {"prove", false}});
    return tx.contains("result");
  }, 60s)) << "step 6: D does not know the buy: " << tx.dump();
  const std::string height = Str(tx["result"], "height");
  ASSERT_FALSE(height.empty()) << "step 6: the buy has no height: " << tx.dump();
  const int64_t h = std::stoll(height);
  std::map<std::string, int64_t> parts;  // receiver → base units
  auto text = [](const json& v, bool encoded) {
    if (!v.is_string()) return std::string();
    if (!encoded) return v.get<std::string>();
    auto b = platform::encoding::Base64Decode(v.get<std::string>());
    return b ? std::string(b->begin(), b->end()) : std::string();
  };
  for (const auto& ev : tx["result"]["tx_result"]["events"]) {
    if (Str(ev, "type") != "copyright-down-bonus-offer" || !ev.contains("attributes")) continue;
    for (const auto& at : ev["attributes"]) {
      if (!at.is_object() || !at.contains("key") || !at.contains("value")) continue;
      const bool encoded = text(at["key"], true) == "offerAccount";
      if (text(at["key"], encoded) != "offerAccount") continue;
      const json award = Parse(text(at["value"], encoded));
      for (const auto& [member, amount] : award.items()) {
        parts[member == "creator" ? gA["address"] : member] += BaseUnits(amount.is_string() ? amount.get<std::string>() : "");
      }
    }
  }
  ASSERT_GT(parts[gA["address"]], 0) << "step 6: no creator's part in the buy: " << tx.dump();
  ASSERT_GT(parts[server], 0) << "step 6: no serving part for A's shared account: " << tx.dump();
  ASSERT_TRUE(Eventually([&] { return d_.Height() >= h + 1; }, 60s)) << "step 6: no block after the buy";
  for (const auto& who : {gA["address"], server}) {
    const int64_t before = d_.Kqz(who, h), after = d_.Kqz(who, h + 1);
    ASSERT_GE(before, 0) << "step 6: balance of " << who << " at " << h;
    EXPECT_EQ(after - before, parts[who]) << "step 6: " << who << " at heights " << h << " and " << h + 1;
  }
}

}  // namespace
