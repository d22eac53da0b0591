// End-to-end runs of IPFS command lines through the in-process runner: tests/ipfs_run_program
// is started as a child with IPFS_PATH in a temporary folder, and its output, exit status and
// repository files are checked. Daemons listen on ports the system picks (port 0).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/client.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class Child {
 public:
  // `program` empty: the build's tests/ipfs_run_program.
  Child(const fs::path& work, const fs::path& repo, std::vector<std::string> args,
        const fs::path& program = {})
      : out_(work / ("out" + std::to_string(++count_))), err_(out_.string() + ".err") {
    const std::string exe =
        (program.empty() ? fs::current_path() / "tests" / "ipfs_run_program" : program).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("IPFS_PATH", repo.c_str(), 1);
      // The node's log lines go to a file: standard output holds only what commands print.
      ::setenv("GOLOG_FILE", (work / "ipfs.log").c_str(), 1);
      if (::chdir(work.c_str()) != 0) _exit(120);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(121);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The exit status, or -1 when the program did not end within the limit: then what it was
  // doing is printed and it is killed.
  int Wait(std::chrono::seconds limit = 180s) { return WaitForChild(pid_, limit, err_, out_); }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

class IpfsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::current_path() / "tests" / "ipfs_run_program"))
        << "run from the build folder";
    repo = dir.path / "data";
  }
  // Runs to the end; the exit status.
  int RunToEnd(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr,
               const fs::path& program = {}) {
    Child r(dir.path, repo, std::move(args), program);
    int status = r.Wait();
    if (out) *out = r.Out();
    if (err) *err = r.Err();
    return status;
  }
  void EditConfig(const std::function<void(json&)>& f) {
    json c = json::parse(ReadFile(repo / "config"));
    f(c);
    std::ofstream(repo / "config", std::ios::trunc) << c.dump(2);
  }

  platform::testing::TempDir dir{"ipfsrun"};
  fs::path repo;
};

TEST_F(IpfsRun, InitWritesTheRepositoryAndASecondInitIsRefused) {
  std::string out, err;
  ASSERT_EQ(RunToEnd({"init"}, &out, &err), 0) << out << err;
  const std::string head = "initializing IPFS node at " + repo.string() +
                           "\ngenerating 2048-bit RSA keypair...done\npeer identity: Qm";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_NE(out.find("to get started, enter:\n\n\tipfs cat /ipfs/Qm"), std::string::npos) << out;
  EXPECT_NE(out.find("/readme\n\n"), std::string::npos) << out;

  const std::string config = ReadFile(repo / "config");
  ASSERT_FALSE(config.empty());
  EXPECT_NE(config.back(), '\n');
  std::vector<std::string> sections;
  const json parsed = json::parse(config);
  for (auto& [k, v] : parsed.items()) sections.push_back(k);
  EXPECT_EQ(sections, (std::vector<std::string>{
                          "Identity", "Datastore", "Addresses", "Mounts", "Discovery", "Routing",
                          "Ipns", "Bootstrap", "Gateway", "API", "Swarm", "Pubsub", "Provider",
                          "Reprovider", "Experimental", "Plugins"}));
  EXPECT_EQ(ReadFile(repo / "datastore_spec"),
            R"({"mounts":[{"mountpoint":"/blocks","path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},{"mountpoint":"/","path":"datastore","type":"levelds"}],"type":"mount"})");
  EXPECT_EQ(ReadFile(repo / "version"), "7\n");
  ASSERT_TRUE(fs::is_directory(repo / "keystore"));
  EXPECT_TRUE(fs::is_empty(repo / "keystore"));
  EXPECT_FALSE(fs::exists(repo / "api"));

  ASSERT_EQ(RunToEnd({"init"}, &out, &err), 1);
  EXPECT_EQ(out, "initializing IPFS node at " + repo.string() + "\n");
  EXPECT_NE(err.find("Error: ipfs configuration file already exists!\nReinitializing would "
                     "overwrite your keys.\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(repo / "test"));
  EXPECT_EQ(ReadFile(repo / "config"), config);
}

TEST_F(IpfsRun, InitRefusalsWriteNoRepository) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"init", "--profile=nope"}, "Error: invalid configuration profile: nope"},
      {{"init", "--profile=server,"}, "Error: invalid configuration profile: \n"},
      {{"init", "--bits=1024"}, "Error: rsa keys must be >= 2048 bits to be useful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string out, err;
    EXPECT_EQ(RunToEnd(c.args, &out, &err), 1);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(repo / "config"));
  }
  std::string out;
  ASSERT_EQ(RunToEnd({"init", "--profile=server", "--empty-repo"}, &out), 0) << out;
  EXPECT_EQ(out.find("to get started"), std::string::npos);
  auto filters = json::parse(ReadFile(repo / "config"))["Swarm"]["AddrFilters"];
  EXPECT_EQ(filters.size(), 20u);
}

// One POST to 127.0.0.1:<port><target> with an empty body: the status line and the body.
std::pair<int, std::string> Post(const std::string& port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {-1, ""};
  }
  const std::string req = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : -1;
  auto body = reply.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : reply.substr(body + 4)};
}

std::string LineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

TEST_F(IpfsRun, OfflineDaemonListensOnFreePortsAndStopsOnInterrupt) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  EditConfig([](json& c) {
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
  });
  Child d(dir.path, repo, {"daemon", "--offline"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }))
      << d.Out() << d.Err();
  EXPECT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
  const std::string out = d.Out();
  const std::string api = LineStarting(out, "API server listening on ");
  ASSERT_FALSE(api.empty()) << out;
  EXPECT_EQ(api.rfind("/ip4/127.0.0.1/tcp/", 0), 0u);
  EXPECT_NE(api, "/ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(ReadFile(repo / "api"), api);  // the real address, no line end
  const std::string gw = LineStarting(out, "Gateway (readonly) server listening on ");
  EXPECT_NE(gw, "/ip4/127.0.0.1/tcp/0");
  const std::string port = api.substr(api.rfind('/') + 1);
  const std::string want =
      "Initializing daemon...\nzuln-ipfs version: 0.5.0-dev\nRepo version: 7\nSystem version: "
      "amd64/linux\n";
  EXPECT_EQ(out.substr(0, want.size()), want);
  const std::string tail = "Swarm not listening, running in offline mode.\nAPI server listening on " +
                           api + "\nWebUI: http://127.0.0.1:" + port + "/webui\nGateway (readonly) server listening on " +
                           gw + "\nDaemon is ready\n";
  EXPECT_NE(out.find(tail), std::string::npos) << out;

  // The gateway serves the read-only tree, the API the whole one.
  const std::string gwPort = gw.substr(gw.rfind('/') + 1);
  EXPECT_EQ(Post(gwPort, "/api/v0/block/put").first, 404);
  auto bare = Post(gwPort, "/api/v0/name");
  EXPECT_EQ(bare.first, 400);
  EXPECT_NE(bare.second.find("This command can't be called directly. Try one of its subcommands."),
            std::string::npos)
      << bare.second;
  auto version = Post(port, "/api/v0/version?encoding=text");
  EXPECT_EQ(version.first, 200);
  EXPECT_NE(version.second.find("ipfs version 0.5.0-dev\n"), std::string::npos) << version.second;

  // Another process cannot init over the running daemon.
  std::string err;
  EXPECT_EQ(RunToEnd({"init"}, nullptr, &err), 1);
  EXPECT_NE(err.find("Error: ipfs daemon is running. please stop it to run this command"),
            std::string::npos)
      << err;

  // A second daemon meets the lock and tells its starter at once.
  EXPECT_EQ(RunToEnd({"daemon", "--offline"}, nullptr, &err), 1);
  const std::string locked = "lock " + (repo / "repo.lock").string() + ": someone else has the lock";
  EXPECT_NE(err.find("[ready] " + locked), std::string::npos) << err;
  EXPECT_NE(err.find("Error: " + locked), std::string::npos) << err;
  EXPECT_EQ(ReadFile(repo / "api"), api);  // the running daemon's file is left alone

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0) << d.Out() << d.Err();
  EXPECT_NE(d.Out().find("Received interrupt signal, shutting down...\n(Hit ctrl-c again to "
                         "force-shutdown the daemon.)\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(repo / "api"));
}

TEST_F(IpfsRun, DaemonServesTheCommandApiAndItsPages) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  EditConfig([](json& c) {
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
  });
  Child d(dir.path, repo, {"daemon", "--offline"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; })) << d.Out() << d.Err();
  ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
  auto hostPort = [](const std::string& m) {
    // /ip4/127.0.0.1/tcp/<port>
    return "127.0.0.1:" + m.substr(m.rfind('/') + 1);
  };
  const std::string api = "http://" + hostPort(LineStarting(d.Out(), "API server listening on "));
  const std::string gw = "http://" + hostPort(LineStarting(d.Out(), "Gateway (readonly) server listening on "));

  platform::http::ClientOptions o;
  o.follow_redirects = false;
  o.timeout = 60s;
  platform::http::Client http(o);
  struct Case {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;      // the whole body, when not empty
    std::string contains;  // a text the body holds, when not empty
    std::string location;
  } cases[] = {
      {"GET", api + "/api/v0/id", {}, 405, "only POST allowed\n", "", ""},
      {"POST", api + "/api/v0/id", {{"Origin", "http://evil.example"}}, 403, "403 - Forbidden\n", "", ""},
      {"POST", api + "/api/v0/id", {{"User-Agent", "/zuln/0.4.0/"}}, 400,
       "api version mismatch (/zuln/0.5.0-dev/ != /zuln/0.4.0/)\n", "", ""},
      {"GET", api + "/version", {}, 200, "Commit: \nClient Version: /zuln/0.5.0-dev/\nProtocol Version: ipfs/0.1.0\n",
       "", ""},
      {"GET", api + "/webui/", {}, 302, "", "", "/ipfs/Qmexhq2sBHnXQbvyP2GfUdbnY7HCagH2Mw5vUNSBn2nxip"},
      {"GET", api + "/debug/vars", {}, 200, "", "\"cmdline\":[", ""},
      {"GET", api + "/debug/pprof/", {}, 501, "profiling is not available in this build\n", "", ""},
      {"GET", api + "/debug/pprof-mutex/", {}, 405, "only POST allowed\n", "", ""},
      {"GET", api + "/debug/metrics/prometheus", {}, 200, "", "ipfs_info{commit=\"\",version=\"0.5.0-dev\"} 1", ""},
      {"GET", api + "/debug/metrics/prometheus", {}, 200, "",
       "ipfs_http_requests_total{code=\"405\",handler=\"api\",method=\"get\"} 2", ""},
      {"POST", api + "/api/v0/version", {}, 200, "", "\"Version\":\"0.5.0-dev\"", ""},
      {"GET", api + "/api/v0/version", {}, 405, "only POST allowed\n", "", ""},
      // The gateway's read-only command API keeps the configured methods, and holds only the
      // read-only commands.
      {"GET", gw + "/api/v0/version", {}, 200, "", "\"Version\":\"0.5.0-dev\"", ""},
      {"POST", gw + "/api/v0/config", {}, 404, "", "", ""},
      // The gateway's own handler answers below /ipfs/ on the gateway, and on the API only for
      // the web interface's paths.
      {"GET", gw + "/ipfs/notacid", {}, 400, "", "", ""},
      {"GET", api + "/ipfs/notacid", {}, 404, "404 page not found\n", "", ""},
      {"GET", gw + "/version", {}, 200, "", "Client Version: /zuln/0.5.0-dev/", ""},
      {"GET", gw + "/p2p/x/http/a", {}, 404, "404 page not found\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    platform::http::ClientRequest r;
    r.method = c.method;
    r.url = c.url;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    auto res = http.Do(r);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) { EXPECT_EQ(res->body, c.body); }
    if (!c.contains.empty()) { EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body; }
    EXPECT_EQ(res->header.Get("Location"), c.location);
    // The command API names the server; the version check in front of it does not.
    const bool named = c.url.find("/api/v0/") != std::string::npos && c.status != 400;
    EXPECT_EQ(res->header.Get("Server"), named ? "zuln/0.5.0-dev" : "");
  }

  // A command line sent to the running daemon writes only the command's own output on standard
  // output, so `cat CID > file` gives the file's bytes; the daemon's address goes to the error
  // stream.
  {
    const fs::path file = dir.path / "note.txt";
    std::ofstream(file, std::ios::binary) << "exact bytes\n";
    std::string added, err;
    ASSERT_EQ(RunToEnd({"add", "-Q", file.string()}, &added, &err), 0) << err;
    ASSERT_EQ(added.rfind("Qm", 0), 0u) << added;
    const std::string cid = added.substr(0, added.find('\n'));
    std::string body;
    ASSERT_EQ(RunToEnd({"cat", cid}, &body, &err), 0) << err;
    EXPECT_EQ(body, "exact bytes\n");
    EXPECT_NE(err.find("apiAddr /ip4/127.0.0.1/tcp/"), std::string::npos) << err;
  }

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0) << d.Out() << d.Err();
  EXPECT_FALSE(fs::exists(repo / "api"));
}

TEST_F(IpfsRun, StartRefusalsEndTheDaemonAndReachTheStarter) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  const std::string original = ReadFile(repo / "config");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(json&)> edit;
    std::string version;
    std::string err;
  } cases[] = {
      {"connmgr", {"daemon"}, [](json& c) { c["Swarm"]["ConnMgr"]["Type"] = "fancy"; }, "7\n",
       "unrecognized ConnMgr.Type: \"fancy\""},
      {"supernode", {"daemon", "--routing=supernode"}, nullptr, "7\n",
       "supernode routing was never fully implemented and has been removed"},
      {"bogus", {"daemon", "--routing=bogus"}, nullptr, "7\n", "unrecognized routing option: bogus"},
      {"no api", {"daemon", "--offline"}, [](json& c) { c["Addresses"]["API"] = json::array(); },
       "7\n", "serveHTTPApi: no API address to listen on (Addresses.API is empty)"},
      {"old repo", {"daemon", "--offline"}, nullptr, "6\n",
       "fs-repo requires migration: the repository is at version 6 and this build opens only "
       "version 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(repo / "config", std::ios::trunc) << original;
    std::ofstream(repo / "version", std::ios::trunc) << c.version;
    if (c.edit) EditConfig(c.edit);
    std::string out, err;
    // Standard input is closed: nothing may be asked.
    EXPECT_EQ(RunToEnd(c.args, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("[ready] " + c.err), std::string::npos) << err;
    EXPECT_NE(err.find("Error: " + c.err), std::string::npos) << err;
    if (std::string(c.name) == "old repo") {
      EXPECT_NE(out.find("Found outdated fs-repo, migrations need to be run.\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(repo / "api"));
  }
}

TEST_F(IpfsRun, ConfigCommandsOnTheRepository) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  const json before = json::parse(ReadFile(repo / "config"));
  std::string out, err;
  ASSERT_EQ(RunToEnd({"config", "Identity.PeerID"}, &out, &err), 0) << err;
  EXPECT_EQ(out, before["Identity"]["PeerID"].get<std::string>() + "\n");
  ASSERT_EQ(RunToEnd({"config", "show"}, &out, &err), 0) << err;
  EXPECT_EQ(out.find("PrivKey"), std::string::npos);
  EXPECT_EQ(json::parse(out)["Identity"]["PeerID"], before["Identity"]["PeerID"]);

  ASSERT_EQ(RunToEnd({"config", "Datastore.StorageMax", "1G"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(RunToEnd({"config", "Datastore.StorageGCWatermark", "90"}, &out, &err), 1);
  EXPECT_NE(err.find("(maybe use --json?)"), std::string::npos) << err;
  EXPECT_EQ(RunToEnd({"config", "identity.privkey"}, &out, &err), 1);
  EXPECT_NE(err.find("Error: cannot show or change private key through API"), std::string::npos) << err;

  // A profile applied twice leaves one copy of each filter.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RunToEnd({"config", "profile", "apply", "server"}, &out, &err), 0) << err;
  }
  const json after = json::parse(ReadFile(repo / "config"));
  EXPECT_EQ(after["Swarm"]["AddrFilters"].size(), 20u);
  EXPECT_EQ(after["Datastore"]["StorageMax"], "1G");
  EXPECT_EQ(after["Identity"]["PrivKey"], before["Identity"]["PrivKey"]);
  EXPECT_EQ(RunToEnd({"config", "profile", "apply", "nope"}, &out, &err), 1);
  EXPECT_NE(err.find("Error: nope is not a profile"), std::string::npos) << err;

  // The start sequence of the bootstrap list.
  const std::string A = "/ip4/10.0.0.1/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
  const std::string B = "/ip4/10.0.0.2/tcp/4001/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  ASSERT_EQ(RunToEnd({"bootstrap", "rm", "all"}, &out, &err), 0) << err;
  EXPECT_TRUE(json::parse(ReadFile(repo / "config"))["Bootstrap"].is_null());
  ASSERT_EQ(RunToEnd({"bootstrap", "add", A}, &out, &err), 0) << err;
  EXPECT_EQ(out, "added " + A + "\n");
  ASSERT_EQ(RunToEnd({"bootstrap", "add", B}, &out, &err), 0) << err;
  EXPECT_EQ(json::parse(ReadFile(repo / "config"))["Bootstrap"], json({B, A}));
  ASSERT_EQ(RunToEnd({"version"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ipfs version 0.5.0-dev\n");
}

TEST_F(IpfsRun, KeyCommandsAndTheirRefusals) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  std::string out, err;
  ASSERT_EQ(RunToEnd({"key", "gen", "--type=ed25519", "mine"}, &out, &err), 0) << err;
  const std::string id = out.substr(0, out.size() - 1);
  EXPECT_TRUE(fs::exists(repo / "keystore" / "mine"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"key", "gen", "self"}, "Error: cannot create key with name 'self'"},
      {{"key", "gen", "--type=ed25519", "mine"}, "Error: key with name 'mine' already exists"},
      {{"key", "gen", "--type=dsa", "x"}, "Error: unrecognized key type: dsa"},
      {{"key", "gen", "--type=ed25519", ".x"}, "Error: key names may not begin with a period"},
      {{"key", "gen", "--type=rsa", "--size=1024", "small"}, "Error: rsa keys must be >= 2048 bits to be useful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(RunToEnd(c.args, &out, &err), 1);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(repo / "keystore" / "small"));
  // A file the keystore cannot hold is passed over with a warning.
  std::ofstream(repo / "keystore" / ".x") << "junk";
  ASSERT_EQ(RunToEnd({"key", "list", "-l"}, &out, &err), 0) << err;
  EXPECT_NE(out.find(id + " mine \n"), std::string::npos) << out;
  EXPECT_EQ(out.find(".x"), std::string::npos);
  EXPECT_NE(ReadFile(dir.path / "ipfs.log").find("Ignoring the invalid keyfile: .x"), std::string::npos);
  ASSERT_EQ(RunToEnd({"key", "rm", "mine"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "mine\n");
}

// "commands" lists the runner's tree: its own commands beside the node's.
TEST_F(IpfsRun, CommandsListsTheRunnersOwnCommands) {
  std::string out, err;
  ASSERT_EQ(RunToEnd({"commands"}, &out, &err), 0) << err;
  for (const char* line : {"ipfs\n", "ipfs daemon\n", "ipfs init\n", "ipfs all_links\n",
                           "ipfs commands\n", "ipfs add\n", "ipfs bootstrap add default\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

// The bootstrap seeds of the deployed network come from the file beside the program: init
// writes them into a new configuration, and a bad line stops the command before anything is
// written.
TEST_F(IpfsRun, BootstrapSeedsAreReadFromTheFileBesideTheProgram) {
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "ipfs_run_program";
  std::error_code ec;
  fs::create_hard_link(fs::current_path() / "tests" / "ipfs_run_program", program, ec);
  if (ec) fs::copy_file(fs::current_path() / "tests" / "ipfs_run_program", program);
  const std::string A = "/ip4/10.0.0.1/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
  const std::string B = "/ip4/10.0.0.2/tcp/4001/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  const fs::path seeds = bin / "ipfs_bootstrap_peers.txt";

  std::ofstream(seeds) << "/ip4/10.0.0.9/tcp/4001\n";  // no peer identity
  std::string out, err;
  EXPECT_EQ(RunToEnd({"init", "--empty-repo"}, &out, &err, program), 1) << out << err;
  EXPECT_NE(err.find("Error: reading " + seeds.string()), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(repo / "config"));

  std::ofstream(seeds, std::ios::trunc) << "# the network's seeds\n" << A << "\n\n  " << B << "\n";
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}, &out, &err, program), 0) << out << err;
  EXPECT_EQ(json::parse(ReadFile(repo / "config"))["Bootstrap"], json({A, B}));
  ASSERT_EQ(RunToEnd({"bootstrap", "rm", "all"}, &out, &err, program), 0) << err;
  ASSERT_EQ(RunToEnd({"bootstrap", "add", "default"}, &out, &err, program), 0) << err;
  EXPECT_EQ(json::parse(ReadFile(repo / "config"))["Bootstrap"], json({A, B}));
}

// An online daemon on a private network names the network's key and then its swarm
// addresses, each list in byte order, before the API's lines.
TEST_F(IpfsRun, OnlineDaemonPrintsItsPrivateNetworkAndSwarmAddresses) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  EditConfig([](json& c) {
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Swarm"] = json::array({"/ip4/127.0.0.1/tcp/0"});
    c["Bootstrap"] = json::array();
    c["Discovery"]["MDNS"]["Enabled"] = false;
  });
  std::ofstream(repo / "swarm.key")
      << "/key/swarm/psk/1.0.0/\n/base16/\n"
         "8ad7eff1246a2637e9eb096b18dbe000dc104e0cd0b0a1d4b5d3d8ecc362eac9\n";
  Child d(dir.path, repo, {"daemon"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }))
      << d.Out() << d.Err();
  ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
  const std::string out = d.Out();
  std::vector<std::string> lines;
  {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("add transport protocol: ", 0) != 0) lines.push_back(l);  // the swarm's own
    }
  }
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return lines.size();
  };
  const size_t limited = at("Swarm is limited to private network of peers with the swarm key");
  ASSERT_LT(limited, lines.size()) << out;
  ASSERT_LT(limited + 1, lines.size());
  const std::string fp = LineStarting(lines[limited + 1] + "\n", "Swarm key fingerprint: ");
  EXPECT_FALSE(fp.empty()) << out;
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;

  std::vector<std::string> listening, announcing;
  size_t i = limited + 2;
  for (; i < lines.size() && lines[i].rfind("Swarm listening on ", 0) == 0; ++i) {
    listening.push_back(lines[i].substr(19));
  }
  for (; i < lines.size() && lines[i].rfind("Swarm announcing ", 0) == 0; ++i) {
    announcing.push_back(lines[i].substr(17));
  }
  ASSERT_LT(i, lines.size());
  EXPECT_EQ(lines[i].rfind("API server listening on ", 0), 0u) << out;
  EXPECT_TRUE(std::is_sorted(listening.begin(), listening.end())) << out;
  EXPECT_TRUE(std::is_sorted(announcing.begin(), announcing.end())) << out;
  const auto tcp = std::find_if(listening.begin(), listening.end(), [](const std::string& a) {
    return a.rfind("/ip4/127.0.0.1/tcp/", 0) == 0;
  });
  ASSERT_NE(tcp, listening.end()) << out;
  EXPECT_NE(*tcp, "/ip4/127.0.0.1/tcp/0");  // the port the system chose
  EXPECT_NE(std::find(announcing.begin(), announcing.end(), *tcp), announcing.end()) << out;
  EXPECT_EQ(out.find("Swarm not listening"), std::string::npos);

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0) << d.Out() << d.Err();
}

// With --enable-gc the daemon checks the repository against its watermark once per
// Datastore.GCPeriod and collects what nothing pins.
TEST_F(IpfsRun, EnableGcCollectsUnpinnedBlocksWhileTheDaemonRuns) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  EditConfig([](json& c) {
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = json::array();
    c["Datastore"]["GCPeriod"] = "100ms";
    c["Datastore"]["StorageMax"] = "1B";  // any use is above the watermark
  });
  Child d(dir.path, repo, {"daemon", "--offline", "--enable-gc"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }))
      << d.Out() << d.Err();
  ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
  std::ofstream(dir.path / "block.txt") << "collected once the daemon checks its size";
  std::string out, err;
  ASSERT_EQ(RunToEnd({"block", "put", (dir.path / "block.txt").string()}, &out, &err), 0) << err;
  const std::string cid = LineStarting(out, "Qm").empty() ? "" : "Qm" + LineStarting(out, "Qm");
  ASSERT_FALSE(cid.empty()) << out;
  EXPECT_TRUE(WaitFor([&] { return RunToEnd({"block", "stat", cid}, nullptr, &err) == 1; })) << d.Out();
  EXPECT_NE(err.find("not found"), std::string::npos) << err;
  EXPECT_NE(ReadFile(dir.path / "ipfs.log").find("Watermark exceeded. Starting repo GC..."),
            std::string::npos);
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0) << d.Out() << d.Err();
}

// A failure after readiness (here the collector's, met at once and reported when the servers
// end) is the run's result, but its starter got the run's one status already: nothing more is
// sent on the ready channel.
TEST_F(IpfsRun, AFailureAfterReadinessSendsNoSecondStatus) {
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}), 0);
  EditConfig([](json& c) {
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = json::array();
    c["Datastore"]["GCPeriod"] = "soon";
  });
  Child d(dir.path, repo, {"daemon", "--offline", "--enable-gc"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }))
      << d.Out() << d.Err();
  ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 1) << d.Out() << d.Err();
  const std::string err = d.Err();
  EXPECT_NE(err.find("Error: time: invalid duration \"soon\""), std::string::npos) << err;
  EXPECT_EQ(err.find("[after]"), std::string::npos) << err;
}

}  // namespace
