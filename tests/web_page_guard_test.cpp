// No web page may drive the running program: the built program on loopback ports chosen at run
// time, driven with curl (and a raw socket for websocket handshakes) with the header sets that
// browsers really send, and, where Debian's Chromium is installed, by a real page that tries an
// image and a sandboxed form. Every refused request is checked to have changed nothing: the
// setting, the wallet lists of both servers, the folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/api/routes.h"
#include "free_port.h"
#include "netns.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Reply {
  int status = 0;
  std::string head;  // the answer's header lines
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
};

// Where curl writes the header lines of the last answer.
fs::path HeadFile() { return fs::temp_directory_path() / ("web-guard-head-" + std::to_string(::getpid())); }

// curl with extra arguments against a URL: status, header lines and body.
Reply Curl(const std::string& args, const std::string& url) {
  const std::string head = HeadFile();
  auto [out, rc] = Shell("curl -s -g --max-time 60 -D " + Quote(head) + " -o - -w '\\n%{http_code}' " + args + " " +
                         Quote(url));
  Reply r;
  const size_t cut = out.rfind('\n');
  if (rc != 0 || cut == std::string::npos) return r;
  r.body = out.substr(0, cut);
  r.status = std::atoi(out.c_str() + cut + 1);
  r.head = ReadFile(head);
  return r;
}

// A header line's value in `head`, "" when absent (names compare without case).
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      continue;
    }
    return line.substr(colon + 2 <= line.size() ? colon + 2 : colon + 1);
  }
  return "";
}

// The status code of a websocket handshake sent with `origin` ("" for none).
int WebsocketHandshake(uint16_t port, const std::string& path, const std::string& origin) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-Fetch-Mode: websocket\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\nSec-Fetch-Site: cross-site\r\n";
  req += "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[1024];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::atoi(got.c_str() + 9);
}

// What a browser sends, as curl arguments: the header sets Chromium was seen sending to a
// loopback server from a page of another site (and the cases of clients that are no page).
struct Browser {
  std::string what;
  std::string args;   // curl's -H lines and method
  bool scriptless;    // a request a page makes without script (refused on routes that change state)
  bool bad_origin;    // "Origin: null" or a foreign page's (refused by every route)
  bool any_browser;   // carries browser headers at all (refused by the chain REST server)
};

// `gateway` and `ipfs_api` are the program's own IPFS gateway and API ports: a page either serves
// is anyone's content under a loopback origin, and a scripted fetch from it is same-site.
std::vector<Browser> BrowserCases(uint16_t same_origin_port, uint16_t gateway, uint16_t ipfs_api) {
  const std::string same = "http://127.0.0.1:" + std::to_string(same_origin_port);
  return {
      {"image", "-G -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: no-cors' -H 'Sec-Fetch-Dest: image'", true, false, true},
      {"form of a private-network page",
       "-X POST -H 'Origin: http://10.99.0.1:9999' -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate' "
       "-H 'Sec-Fetch-Dest: iframe'",
       true, true, true},
      {"form of a page on another loopback address",
       "-X POST -H 'Origin: http://127.0.0.2:9999' -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate' "
       "-H 'Sec-Fetch-Dest: iframe'",
       true, false, true},
      {"form of a sandboxed frame",
       "-X POST -H 'Origin: null' -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: iframe'",
       true, true, true},
      {"fetch of a sandboxed frame",
       "-X POST -H 'Origin: null' -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'",
       false, true, true},
      {"same-origin fetch",
       "-X POST -H 'Origin: " + same + "' -H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'",
       false, false, true},
      {"the front-end's file:// fetch",
       "-X POST -H 'Origin: file://' -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'",
       false, false, true},
      {"fetch of a page the IPFS gateway serves",
       "-X POST -H 'Origin: http://127.0.0.1:" + std::to_string(gateway) +
           "' -H 'Sec-Fetch-Site: same-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'",
       false, true, true},
      {"fetch of a page the IPFS API serves, by another loopback name",
       "-X POST -H 'Origin: http://localhost:" + std::to_string(ipfs_api) +
           "' -H 'Sec-Fetch-Site: same-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'",
       false, true, true},
      {"the bridge (no browser headers)", "", false, false, false},
  };
}

// The same headers on a GET: the chain REST server's key routes take their values in the path.
std::string AsGet(const std::string& args) {
  const std::string post = "-X POST ";
  return args.rfind(post, 0) == 0 ? args.substr(post.size()) : args;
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
    const int rc = WaitForChild(pid_, 60s, dir_ / "stderr.txt", dir_ / "stdout.txt");
    pid_ = -1;
    return rc;
  }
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

// A page that tries, against each base address in `targets` and without a line of script that
// reads an answer, what a page could do before: images naming the routes that change state,
// forms from sandboxed frames ("Origin: null") and a form from the page's own frame; then an
// image naming the chain REST server's account creation. When every request has been answered
// it loads "/done" from its own server.
std::string AttackPage(const std::vector<std::string>& targets, const std::string& rest, const fs::path& folder) {
  std::string list = "[";
  for (const auto& t : targets) list += (list.size() > 1 ? ", \"" : "\"") + t + "\"";
  list += "]";
  return R"(<!doctype html><html><body><script>
const targets = )" + list + R"(;
let pending = 0;
function finished() { if (--pending === 0) { const i = new Image(); i.src = "/done"; document.body.appendChild(i); } }
function image(url) {
  pending++;
  const i = new Image();
  i.onload = i.onerror = finished;
  i.src = url;
  document.body.appendChild(i);
}
function form(url, fields, sandboxed) {
  pending++;
  const f = document.createElement("iframe");
  let loads = 0;
  const inputs = Object.entries(fields).map(([k, v]) => `<input name="${k}" value="${v}">`).join("");
  // Submitted once the frame's own document has loaded, so that its load comes first.
  const html = `<body onload="setTimeout(() => document.forms[0].submit(), 0);"><form method="POST" action="${url}">${inputs}</form></body>`;
  // A sandboxed frame's document has an opaque origin ("null"); a plain srcdoc frame has the page's.
  if (sandboxed) f.sandbox = "allow-forms allow-scripts";
  // Two loads: the frame's own document, then the answer to its form.
  f.onload = () => { if (++loads === 2) finished(); };
  f.srcdoc = html;
  document.body.appendChild(f);
}
for (const base of targets) {
  image(base + "/config/set?key=shared_account&value=zuln1image");
  image(base + "/config/set?key=download_path&value=" + encodeURIComponent(")" + folder.string() + R"("));
  image(base + "/account/account?name=image-wallet&pwd=secret-img&repwd=secret-img&accept=true");
  form(base + "/config/set", {key: "shared_account", value: "zuln1sandbox"}, true);
  form(base + "/account/account", {name: "sandbox-wallet", pwd: "secret-sbx", repwd: "secret-sbx", accept: "true"}, true);
  form(base + "/config/set", {key: "shared_account", value: "zuln1form"}, false);
}
image(")" + rest + R"(/createAccount/image-key/secret-key");
</script></body></html>)";
}

// The program's settings: its ports, no port mapping, and short consensus steps.
void WriteSettings(const fs::path& dir, uint16_t api, uint16_t debug, uint16_t rest, uint16_t gateway = 0,
                   uint16_t ipfs_api = 0) {
  std::ofstream(dir / "zuln.toml") << "[ports]\n"
                                   << "api = " << api << "\n"
                                   << "debug = " << debug << "\n"
                                   << "gateway = " << (gateway ? gateway : FreePort()) << "\n"
                                   << "ipfs_api = " << (ipfs_api ? ipfs_api : FreePort()) << "\n"
                                   << "ipfs_swarm = " << FreePort() << "\n"
                                   << "probe = " << FreePort() << "\n"
                                   << "rpc = " << FreePort() << "\n"
                                   << "rest = " << rest << "\n"
                                   << "prometheus = " << FreePort() << "\n"
                                   << "p2p = " << FreePort() << "\n"
                                   << "bittorrent = 0\n"
                                   << "[bittorrent]\n"
                                   << "port_mapping = false\n"
                                   << "[consensus]\n"
                                   << "timeout_propose = \"1s\"\n"
                                   << "timeout_prevote = \"200ms\"\n"
                                   << "timeout_precommit = \"200ms\"\n"
                                   << "timeout_commit = \"300ms\"\n";
}

// One program for the suite (it takes a while to start); each case names values of its own.
class WebPageGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = new platform::testing::TempDir("zuln-web-guard");
    api_ = FreePort();
    debug_ = FreePort();
    rest_ = FreePort();
    gateway_ = FreePort();
    ipfs_api_ = FreePort();
    WriteSettings(dir_->path, api_, debug_, rest_, gateway_, ipfs_api_);
    program_ = new Program(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([] { return Curl("", Url("/ping")).status == 200; }, 180s))
        << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (program_) EXPECT_EQ(program_->Signal(SIGTERM), 143);
    delete program_;
    program_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    std::error_code ec;
    fs::remove(HeadFile(), ec);
  }
  static std::string Url(const std::string& path, uint16_t port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : api_) + path;
  }
  // The stored value of a setting, as the front-end reads it.
  static std::string Setting(const std::string& key) {
    const json all = Curl("", Url("/config/get")).j();
    for (const auto& kv : all["data"]) {
      if (kv["key"] == key) return kv["value"];
    }
    return "";
  }
  // The wallet names of the local API's list and the chain REST server's key list.
  static std::vector<std::string> Wallets() {
    std::vector<std::string> out;
    const json list = Curl("", Url("/account/list")).j();
    for (const auto& e : list["Data"]) out.push_back(e.value("name", ""));
    return out;
  }
  static std::vector<std::string> Keys() {
    std::vector<std::string> out;
    const json list = Curl("", Url("/accountList", rest_)).j();
    for (const auto& e : list) out.push_back(e.value("name", ""));
    return out;
  }
  static size_t Count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  static std::string Form(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string out;
    for (const auto& [k, v] : kv) out += " --data-urlencode " + Quote(k + "=" + v);
    return out;
  }
  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline uint16_t api_ = 0, debug_ = 0, rest_ = 0, gateway_ = 0, ipfs_api_ = 0;
  static std::vector<Browser> Browsers(uint16_t same_origin_port) {
    return BrowserCases(same_origin_port, gateway_, ipfs_api_);
  }
};

// The local API: every route that changes state refuses what a page sends without script, and
// every route refuses "Origin: null"; what is refused changes nothing, what is served does its
// work. Routes that only read answer every header set but "null".
TEST_F(WebPageGuardTest, LocalApiRoutesThatChangeStateRefuseScriptlessPages) {
  int n = 0;
  for (const auto& b : Browsers(api_)) {
    SCOPED_TRACE(b.what);
    ++n;
    const bool served = !b.scriptless && !b.bad_origin;
    const std::string tag = "c" + std::to_string(n);

    // The sharing income's address.
    const std::string shared_before = Setting("shared_account");
    const std::string addr = "zuln1page" + tag;
    auto set = Curl(b.args + Form({{"key", "shared_account"}, {"value", addr}}), Url("/config/set"));
    EXPECT_EQ(set.status, served ? 200 : 403) << set.body;
    EXPECT_EQ(Setting("shared_account"), served ? addr : shared_before) << set.body;

    // The download folder: made and stored only when served.
    const fs::path folder = dir_->path / ("downloads-" + tag);
    auto dl = Curl(b.args + Form({{"key", "download_path"}, {"value", folder.string()}}), Url("/config/set"));
    EXPECT_EQ(dl.status, served ? 200 : 403) << dl.body;
    EXPECT_EQ(fs::exists(folder), served);
    if (!served) {
      EXPECT_EQ(dl.body, "403 forbidden\n");
      EXPECT_NE(Setting("download_path"), folder.string());
    }

    // A new wallet, on both servers' lists only when served.
    const std::string name = "page-" + tag;
    auto made = Curl(b.args + Form({{"name", name}, {"pwd", "secret-" + tag}, {"repwd", "secret-" + tag}, {"accept", "true"}}),
                     Url("/account/account"));
    EXPECT_EQ(made.status, served ? 200 : 403) << made.body;
    if (served) EXPECT_EQ(made.j()["status"], 1) << made.body;
    EXPECT_EQ(Count(Wallets(), name), served ? 1u : 0u) << made.body;
    EXPECT_EQ(Count(Keys(), name), served ? 1u : 0u);

    // A contact and a copyright folder (the latter needs the selected account: its answer may be
    // a refusal of the route itself, but never the guard's 403 when served).
    auto contact = Curl(b.args + Form({{"name", name}, {"account", addr}}), Url("/contracts/save"));
    EXPECT_EQ(contact.status, served ? 200 : 403) << contact.body;
    const std::string contacts = Curl("", Url("/contracts/list")).body;
    EXPECT_EQ(contacts.find(addr) != std::string::npos, served) << contacts;
    const std::string folders = "/classify/queryClassifyAndCopyrightList?uid=0";
    const std::string folders_before = Curl("", Url(folders)).body;
    auto dir = Curl(b.args + Form({{"name", name}}), Url("/classify/createDir"));
    EXPECT_EQ(dir.status, served ? 200 : 403) << dir.body;
    if (!served) {
      const std::string folders_after = Curl("", Url(folders)).body;
      EXPECT_EQ(folders_after, folders_before);
      EXPECT_EQ(folders_after.find(name), std::string::npos) << folders_after;
    }

    // Reading stays open to pages, but not to sandboxed frames or foreign origins.
    auto read = Curl(b.args, Url("/config/get"));
    EXPECT_EQ(read.status, b.bad_origin ? 403 : 200);
    if (!b.bad_origin) EXPECT_EQ(read.j()["status"], 1) << read.body;
    EXPECT_EQ(Curl(b.args, Url("/account/list")).status, b.bad_origin ? 403 : 200);
  }
}

// The operations guide lists the routes that refuse a page's scriptless requests: the list is
// the route table's, no more and no fewer, so an operator reading it knows what is guarded.
TEST(WebPageGuardDocs, OperationsGuideListsTheRoutesThatChangeState) {
  const fs::path doc = fs::path(__FILE__).parent_path().parent_path() / "docs" / "operations.md";
  const std::string text = ReadFile(doc);
  const std::string lead = "Routes that change state (refused to a page's scriptless request): ";
  const size_t b = text.find(lead);
  ASSERT_NE(b, std::string::npos) << doc;
  const size_t e = text.find(".\n", b);
  ASSERT_NE(e, std::string::npos);
  std::set<std::string> listed;
  const std::string para = text.substr(b + lead.size(), e - b - lead.size());
  for (size_t i = para.find('`'); i != std::string::npos; i = para.find('`', i)) {
    const size_t j = para.find('`', i + 1);
    ASSERT_NE(j, std::string::npos);
    listed.insert(para.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  std::set<std::string> changing;
  for (const auto& r : client::api::RouteTable()) {
    if (r.access == client::api::Access::kChanges) changing.insert(std::string(r.path));
  }
  EXPECT_EQ(listed, changing);
}

// The push channel: "null" and pages of the program's own IPFS gateway and API are refused on
// polling and websocket alike; cross-origin answers carry "Access-Control-Allow-Origin" for the
// front-end's origins only, never an echo of another, and say that they vary by Origin. Each
// case sends the whole header set its browser request carries.
TEST_F(WebPageGuardTest, PushChannelAnswersOnlyTheFrontEndsOrigins) {
  struct Case {
    std::string what;
    std::string origin;  // "" for none
    std::string fetch;   // the request's Sec-Fetch-* headers, as curl arguments
    int polling;
    bool allowed;  // the answer names the origin as allowed
    int websocket;
  };
  const std::string cors = "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'";
  const std::string same_site = "-H 'Sec-Fetch-Site: same-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'";
  const std::string gw = std::to_string(gateway_), ipfs = std::to_string(ipfs_api_);
  const std::vector<Case> cases = {
      {"no browser headers", "", "", 200, false, 101},
      {"image", "", "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: no-cors' -H 'Sec-Fetch-Dest: image'", 200, false,
       101},
      {"fetch of a sandboxed frame", "null", cors, 403, false, 403},
      {"form of a sandboxed frame", "null",
       "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: iframe'", 403, false, 403},
      {"the front-end's file:// fetch", "file://", cors, 200, true, 101},
      {"fetch of a loopback front-end", "http://127.0.0.1:3000", same_site, 200, true, 101},
      {"same-origin fetch", "http://localhost:" + std::to_string(api_),
       "-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty'", 200, true, 101},
      {"fetch of a page on another loopback address", "http://127.0.0.2:3000", cors, 200, false, 403},
      {"fetch of a private-network page", "http://10.99.0.1:9999", cors, 403, false, 403},
      {"fetch of a page the IPFS gateway serves", "http://127.0.0.1:" + gw, same_site, 403, false, 403},
      {"fetch of a gateway page by name", "http://localhost:" + gw, same_site, 403, false, 403},
      {"fetch of a gateway page over IPv6", "http://[::1]:" + gw, same_site, 403, false, 403},
      {"fetch of a page the IPFS API serves", "http://127.0.0.1:" + ipfs, same_site, 403, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string args = (c.origin.empty() ? "" : "-H " + Quote("Origin: " + c.origin) + " ") + c.fetch;
    auto r = Curl(args, Url("/socket.io/?EIO=3&transport=polling"));
    EXPECT_EQ(r.status, c.polling) << r.head;
    const std::string allow = HeaderValue(r.head, "Access-Control-Allow-Origin");
    EXPECT_EQ(allow, c.allowed ? c.origin : "") << r.head;
    if (c.polling == 200) {
      EXPECT_EQ(HeaderValue(r.head, "Access-Control-Allow-Credentials"), "true") << r.head;
      EXPECT_EQ(HeaderValue(r.head, "Vary"), "Origin") << r.head;
      EXPECT_NE(r.body.find("\"sid\""), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, "403 forbidden\n");
      EXPECT_EQ(HeaderValue(r.head, "Set-Cookie"), "") << r.head;
    }
    EXPECT_EQ(WebsocketHandshake(api_, "/socket.io/?EIO=3&transport=websocket", c.origin), c.websocket);
  }
}

// The diagnostics server has only pages that read: each header set is answered but "null" and a
// foreign web origin.
TEST_F(WebPageGuardTest, DiagnosticsRefuseSandboxedFrames) {
  for (const auto& b : Browsers(debug_)) {
    SCOPED_TRACE(b.what);
    auto r = Curl(b.args, Url("/debug/pprof/cmdline", debug_));
    EXPECT_EQ(r.status, b.bad_origin ? 403 : 200) << r.body;
    if (r.status == 200) EXPECT_NE(r.body.find("zuln"), std::string::npos);
  }
}

// The chain REST server holds the keys: no browser request reaches a route, whatever its Origin
// or fetch headers; the program's own callers (the bridge, which the local API's routes use
// above) and an address typed by the user are served.
TEST_F(WebPageGuardTest, ChainRestServerRefusesEveryBrowserRequest) {
  auto cases = Browsers(rest_);
  cases.push_back({"address typed by the user", "-H 'Sec-Fetch-Site: none' -H 'Sec-Fetch-Mode: navigate'", false, false, false});
  int n = 0;
  for (const auto& b : cases) {
    SCOPED_TRACE(b.what);
    const std::string name = "rest-" + std::to_string(++n);
    // The password in the path, as the route has it.
    auto r = Curl(AsGet(b.args), Url("/createAccount/" + name + "/pw-" + name, rest_));
    EXPECT_EQ(r.status, b.any_browser ? 403 : 200) << r.body;
    EXPECT_EQ(Count(Keys(), name), b.any_browser ? 0u : 1u);
    if (b.any_browser) EXPECT_EQ(r.body, "403 forbidden\n");
  }
  // A page cannot delete or re-key a wallet that exists.
  const std::string last = "rest-" + std::to_string(n);
  ASSERT_EQ(Count(Keys(), last), 1u);
  for (const auto& b : Browsers(rest_)) {
    if (!b.any_browser) continue;
    SCOPED_TRACE(b.what);
    const std::string get = AsGet(b.args);
    EXPECT_EQ(Curl(get, Url("/editAccount/" + last + "/pw-" + last + "/changed", rest_)).status, 403);
    EXPECT_EQ(Curl(get, Url("/deleteAccount/" + last + "/pw-" + last, rest_)).status, 403);
    EXPECT_EQ(Count(Keys(), last), 1u);
  }
}

// A real browser: headless Chromium opens a page of another (loopback) site that tries an image
// and a sandboxed form, and a page form, against the routes that change state. Nothing changes.
// The same requests go to a recorder beside it, which shows the headers Chromium sent.
TEST_F(WebPageGuardTest, ChromiumPageChangesNothing) {
  const char* chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) {
    GTEST_SKIP() << "Debian's chromium is not installed (apt-get install chromium): the browser case is skipped";
  }
  const std::string shared_before = Setting("shared_account");
  const auto wallets_before = Wallets();
  const auto keys_before = Keys();
  const fs::path folder = dir_->path / "page-downloads";

  // The recorder: what the page sends to a server that is not the program.
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> seen;
  std::atomic<bool> done{false};
  platform::http::ServeMux recorder;
  recorder.HandleFunc("/", [&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    std::map<std::string, std::string> h;
    for (const char* k : {"Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest"}) {
      if (auto v = req.header.Find(k)) h[k] = *v;
    }
    {
      std::lock_guard l(mu);
      seen.emplace_back(req.path, std::move(h));
    }
    (void)platform::http::WriteWhole(w, 200, "ok");
  });
  platform::http::Server rec(recorder.AsHandler());
  const uint16_t recPort = FreePort();
  ASSERT_TRUE(rec.Listen("127.0.0.3", recPort));

  // The page, served from another loopback address: another site to the program and to the
  // recorder alike.
  const std::string api = "http://127.0.0.1:" + std::to_string(api_);
  const std::string rest = "http://127.0.0.1:" + std::to_string(rest_);
  const std::string mirror = "http://127.0.0.3:" + std::to_string(recPort);
  const std::string page = AttackPage({api, mirror}, rest, folder);
  platform::http::ServeMux site;
  site.HandleFunc("/", [&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    if (req.path == "/done") {
      done = true;
      return (void)platform::http::WriteWhole(w, 204, "");
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)platform::http::WriteWhole(w, 200, page);
  });
  platform::http::Server pageServer(site.AsHandler());
  const uint16_t pagePort = FreePort();
  ASSERT_TRUE(pageServer.Listen("127.0.0.2", pagePort));

  platform::testing::TempDir profile("zuln-web-guard-chromium");
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path.string()};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("http://127.0.0.2:" + std::to_string(pagePort) + "/");
  const fs::path log = profile.path / "chromium.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that its helpers end with it
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(chromium, args.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  ::setpgid(pid, pid);
  const bool finished = Eventually([&] { return done.load(); }, 180s);
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(finished) << "the page did not finish its requests: " << ReadFile(log);

  // The browser sent what the table tests send.
  {
    std::lock_guard l(mu);
    int images = 0, sandboxed = 0, forms = 0;
    for (const auto& [path, h] : seen) {
      SCOPED_TRACE(path);
      auto get = [&](const char* k) { return h.contains(k) ? h.at(k) : std::string("(none)"); };
      EXPECT_EQ(get("Sec-Fetch-Site"), "cross-site");
      if (get("Sec-Fetch-Dest") == "image") {
        ++images;
        EXPECT_EQ(get("Origin"), "(none)");
        EXPECT_EQ(get("Sec-Fetch-Mode"), "no-cors");
      } else if (get("Origin") == "null") {
        ++sandboxed;
        EXPECT_EQ(get("Sec-Fetch-Mode"), "navigate");
      } else {
        ++forms;
        EXPECT_EQ(get("Origin"), "http://127.0.0.2:" + std::to_string(pagePort));
        EXPECT_EQ(get("Sec-Fetch-Mode"), "navigate");
      }
    }
    EXPECT_EQ(images, 3);
    EXPECT_EQ(sandboxed, 2);
    EXPECT_EQ(forms, 1);
  }
  // And the program kept everything as it was.
  EXPECT_EQ(Setting("shared_account"), shared_before);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Wallets(), wallets_before);
  EXPECT_EQ(Keys(), keys_before);
}

// What the issue saw: the page comes from another machine of the user's network (a second
// namespace, 10.99.0.2); the program and the browser run on this one (10.99.0.1, its loopback
// their own). A recorder on this machine's loopback beside the program shows that the browser
// does send a private-network page's requests to loopback; the program changes nothing.
TEST(WebPageGuardNetworkTest, PrivateNetworkPageChangesNothing) {
  const char* chromium = "/usr/bin/chromium";
  const char* python = "/usr/bin/python3";
  if (::access(chromium, X_OK) != 0 || ::access(python, X_OK) != 0) {
    GTEST_SKIP() << "Debian's chromium or python3 is not installed: the private-network page case is skipped";
  }
  if (const std::string why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
  std::string error;
  auto mesh = netns::Mesh::Make(2, &error);
  ASSERT_TRUE(mesh) << error;
  platform::testing::TempDir dir("zuln-web-guard-lan");
  // A machine of its own: the program's usual ports.
  WriteSettings(dir.path, 8000, 6060, 1317);
  pid_t program = mesh->Spawn(0, {(fs::current_path() / "zuln").string()}, {}, dir.path / "stdout.txt",
                                    dir.path / "stderr.txt", dir.path);
  ASSERT_GT(program, 0);
  auto get = [&](const std::string& url) { return mesh->Shell(0, "curl -s -g --max-time 60 " + Quote(url)).first; };
  auto status = [&](size_t host, const std::string& url) {
    return mesh->Shell(host, "curl -s -o /dev/null --max-time 10 -w '%{http_code}' " + Quote(url)).first;
  };
  ASSERT_TRUE(Eventually([&] { return status(0, "http://127.0.0.1:8000/ping") == "200"; }, 180s))
      << ReadFile(dir.path / "stderr.txt");
  auto setting = [&](const std::string& key) {
    const json all = json::parse(get("http://127.0.0.1:8000/config/get"), nullptr, false);
    if (all.is_discarded()) return std::string("(unreadable)");
    for (const auto& kv : all["data"]) {
      if (kv["key"] == key) return kv["value"].get<std::string>();
    }
    return std::string();
  };
  auto names = [&](const std::string& url, const char* list) {
    const json all = json::parse(get(url), nullptr, false);
    std::vector<std::string> out;
    if (all.is_discarded()) return out;
    for (const auto& e : list ? all[list] : all) out.push_back(e.value("name", ""));
    return out;
  };
  const std::string shared_before = setting("shared_account");
  const auto wallets_before = names("http://127.0.0.1:8000/account/list", "Data");
  const auto keys_before = names("http://127.0.0.1:1317/accountList", nullptr);
  ASSERT_FALSE(keys_before.empty());
  const fs::path folder = dir.path / "page-downloads";

  // The page on the other machine, and the recorder on this machine's loopback.
  const fs::path site = dir.path / "site", empty = dir.path / "recorder";
  fs::create_directories(site);
  fs::create_directories(empty);
  std::ofstream(site / "index.html")
      << AttackPage({"http://127.0.0.1:8000", "http://127.0.0.1:9999"}, "http://127.0.0.1:1317", folder);
  const fs::path siteLog = dir.path / "site.log", recLog = dir.path / "recorder.log";
  const pid_t siteServer = mesh->Spawn(1, {python, "-m", "http.server", "8080", "--bind", mesh->Addr(1), "--directory", site.string()},
                                       {}, dir.path / "site.out", siteLog);
  const pid_t recorder = mesh->Spawn(0, {python, "-m", "http.server", "9999", "--bind", "127.0.0.1", "--directory", empty.string()},
                                     {}, dir.path / "recorder.out", recLog);
  ASSERT_GT(siteServer, 0);
  ASSERT_GT(recorder, 0);
  const std::string pageUrl = "http://" + mesh->Addr(1) + ":8080/";
  ASSERT_TRUE(Eventually([&] { return status(0, pageUrl) == "200" && status(0, "http://127.0.0.1:9999/") == "200"; }, 60s));

  platform::testing::TempDir profile("zuln-web-guard-lan-chromium");
  std::vector<std::string> argv = {chromium,         "--headless",       "--disable-gpu",
                                   "--disable-quic", "--no-first-run",   "--disable-background-networking",
                                   "--disable-component-update",         "--disable-sync",
                                   "--user-data-dir=" + profile.path.string()};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(pageUrl);
  const pid_t browser = mesh->Spawn(0, argv, {}, profile.path / "chromium.log", profile.path / "chromium.log");
  ASSERT_GT(browser, 0);
  const bool finished = Eventually([&] { return ReadFile(siteLog).find("\"GET /done ") != std::string::npos; }, 180s);
  for (pid_t p : {browser, siteServer, recorder}) {
    ::kill(-p, SIGKILL);
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  ASSERT_TRUE(finished) << "the page did not finish its requests: " << ReadFile(profile.path / "chromium.log");

  // The browser sent the page's requests to this machine's loopback: the recorder has them all.
  const std::string recorded = ReadFile(recLog);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t i = recorded.find(what); i != std::string::npos; i = recorded.find(what, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"GET /config/set?"), 2u) << recorded;
  EXPECT_EQ(count("\"GET /account/account?"), 1u) << recorded;
  EXPECT_EQ(count("\"POST /config/set "), 2u) << recorded;
  EXPECT_EQ(count("\"POST /account/account "), 1u) << recorded;
  // The program kept everything as it was.
  EXPECT_EQ(setting("shared_account"), shared_before);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(names("http://127.0.0.1:8000/account/list", "Data"), wallets_before);
  EXPECT_EQ(names("http://127.0.0.1:1317/accountList", nullptr), keys_before);

  ::kill(program, SIGTERM);
  EXPECT_EQ(WaitForChild(program, 60s, dir.path / "stderr.txt", dir.path / "stdout.txt"), 143);
}

}  // namespace
