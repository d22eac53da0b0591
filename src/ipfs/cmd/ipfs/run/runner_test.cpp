#include "ipfs/cmd/ipfs/run/runner.h"

#include <gtest/gtest.h>

#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmd/ipfs/run/init.h"
#include "ipfs/config/config.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"

#include <filesystem>
#include "platform/testing/temp_dir.h"

#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ipfs::cmd::ipfs_run {
namespace {

TEST(Runner, ArgumentRewrites) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"prog", "--version"}, {"ipfs", "version"}},
      {{"prog", "help"}, {"ipfs", "--help"}},
      {{"prog", "help", "add"}, {"ipfs", "add", "--help"}},
      {{"prog", "help", "--help"}, {"ipfs", "--help"}},
      {{"prog", "init", "help"}, {"ipfs", "init", "help"}},
      {{"prog"}, {"ipfs"}},
      {{}, {"ipfs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteArgs(c.in), c.want);
}

TEST(Runner, CommandDetailsByLongestPrefix) {
  EXPECT_EQ(cmdDetailsMap().size(), 9u);
  struct Case {
    std::vector<std::string> path;
    cmdDetails want;
  } cases[] = {
      {{}, {false, false, true, false, false}},
      {{"init"}, {false, true, true, true, false}},
      {{"daemon"}, {false, true, false, true, false}},
      {{"log", "tail"}, {true, false, false, false, false}},
      {{"diag", "cmds", "clear"}, {true, false, false, false, false}},
      {{"diag", "sys"}, {}},
      {{"config", "edit"}, {false, true, true, false, false}},
      {{"config", "show"}, {}},
      {{"repo", "fsck"}, {false, true, false, false, false}},
      {{"cid", "base32"}, {false, false, true, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandDetails(c.path), c.want) << c.path.size();
  EXPECT_EQ(commandDetails({"init"}).String(), "on client? true, on daemon? false, uses repo? false");
}

TEST(Runner, ProfilesApplyInOrderAndStopAtAnUnknownName) {
  std::ostringstream out;
  auto kp = p2p::core::crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> b) {
    for (auto& x : b) x = 3;
    return platform::Result<void>{};
  });
  auto conf = config::InitWithKey(out, kp.value().first).value();
  EXPECT_EQ(applyProfiles(conf, "server,").error().Text(), "invalid configuration profile: ");
  EXPECT_EQ(conf.Swarm.AddrFilters->size(), 20u);  // applied before the empty name
  EXPECT_TRUE(applyProfiles(conf, "").has_value());
  EXPECT_EQ(applyProfiles(conf, "nope,server").error().Text(), "invalid configuration profile: nope");
}

// A run that fails after the repository was written takes back what it wrote, so the next
// init starts afresh instead of meeting a half-made repository.
TEST(Init, AFailureAfterWritingRemovesWhatTheRunWrote) {
  repo::fsrepo::EnsureDiskStoresForTest();
  platform::testing::TempDir dir;
  const std::string root = dir.path.string() + "/repo";
  auto kp = p2p::core::crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> b) {
    for (auto& x : b) x = 5;
    return platform::Result<void>{};
  });
  std::ostringstream keyOut;
  auto conf = config::InitWithKey(keyOut, kp.value().first).value();

  SetKeyspaceInitializer([](core::node::IpfsNode&) { return platform::Result<void>(platform::Err("no name system")); });
  std::ostringstream out;
  auto r = doInit(out, root, true, 2048, "", conf);
  SetKeyspaceInitializer(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no name system");
  EXPECT_FALSE(std::filesystem::exists(root));  // made by this run, empty again, removed

  // The same run without the failure writes the repository; a second run is refused and
  // leaves it whole.
  ASSERT_TRUE(doInit(out, root, true, 2048, "", conf).has_value());
  EXPECT_EQ(repo::fsrepo::IsInitialized(root), true);
  EXPECT_TRUE(std::filesystem::exists(root + "/datastore_spec"));
  EXPECT_EQ(doInit(out, root, true, 2048, "", conf).error().Text().size(), 82u);
  EXPECT_TRUE(std::filesystem::exists(root + "/version"));
  EXPECT_FALSE(std::filesystem::exists(root + "/test"));

  // A key below the minimum is refused before anything is written.
  const std::string other = dir.path.string() + "/other";
  auto small = doInit(out, other, true, 1024, "", std::nullopt);
  ASSERT_FALSE(small.has_value());
  EXPECT_FALSE(std::filesystem::exists(other + "/config"));
}

// The badger store does not exist in this build: its profile parses, and init then fails when
// it opens the repository's datastore, with the text that says so, leaving nothing behind.
TEST(Init, TheBadgerProfileFailsWithItsTextAndLeavesNoRepository) {
  repo::fsrepo::EnsureDiskStoresForTest();
  platform::testing::TempDir dir;
  const std::string root = dir.path.string() + "/repo";
  auto kp = p2p::core::crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> b) {
    for (auto& x : b) x = 7;
    return platform::Result<void>{};
  });
  std::ostringstream keyOut;
  auto conf = config::InitWithKey(keyOut, kp.value().first).value();
  std::ostringstream out;
  auto r = doInit(out, root, true, 2048, "badgerds", conf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), platform::datastore::kBadgerUnavailable);
  EXPECT_FALSE(std::filesystem::exists(root));
  // The default datastore on the same folder then initialises.
  ASSERT_TRUE(doInit(out, root, true, 2048, "", conf).has_value());
  EXPECT_TRUE(repo::fsrepo::IsInitialized(root));
}

TEST(Runner, ExecutorChoiceWithoutADaemon) {
  platform::testing::TempDir dir;
  auto env = std::make_shared<CommandContext>();
  env->ConfigRoot = dir.path.string();
  cmds::Command log;
  cmds::Request req;
  req.Root = &Root();
  req.Command = &log;
  req.Context = platform::concurrency::Background();
  req.Path = {"log", "tail"};
  EXPECT_EQ(makeExecutor(req, cmds::Environment(env)).error().Text(),
            "command must be run on the daemon: [log tail]");
  req.Path = {"repo", "fsck"};
  req.Options["api"] = cmds::Value(std::string("/ip4/127.0.0.1/tcp/5001"));
  EXPECT_EQ(makeExecutor(req, cmds::Environment(env)).error().Text(),
            "api flag specified but command cannot be run on the daemon");
  req.Path = {"version"};
  EXPECT_TRUE(makeExecutor(req, cmds::Environment(env)).has_value());
  EXPECT_EQ(makeExecutor(req, cmds::Environment(42)).error().Text(),
            "expected env to be of type *commands.Context");
}

// An API address on a unix-domain socket: the request goes over that socket.
TEST(Runner, ApiOnAUnixSocketIsReachedThroughIt) {
  platform::testing::TempDir dir;
  const std::string sock = dir.path.string() + "/api.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::string head;
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string body = R"({"Message":"answered over the socket","Code":0,"Type":"error"})";
    const std::string reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });

  auto env = std::make_shared<CommandContext>();
  env->ConfigRoot = dir.path.string();
  cmds::Command id;
  cmds::Request req;
  req.Root = &Root();
  req.Command = &id;
  req.Context = platform::concurrency::Background();
  req.Path = {"id"};
  req.Options["api"] = cmds::Value(std::string("/unix") + sock);
  auto exe = makeExecutor(req, cmds::Environment(env));
  if (!exe) {
    // Release the server's accept before failing.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(c);
    server.join();
    ::close(lfd);
    FAIL() << exe.error().Text();
  }
  struct Sink final : cmds::ResponseEmitter {
    platform::Result<void> CloseWithError(std::optional<platform::Error>) override { return {}; }
    platform::Result<void> Emit(cmds::Value) override { return {}; }
    void SetLength(uint64_t) override {}
  } re;
  auto r = (*exe)->Execute(req, re, cmds::Environment(env));
  server.join();
  ::close(lfd);
  EXPECT_EQ(head.rfind("POST /api/v0/id?", 0), 0u) << head;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "answered over the socket");
}

}  // namespace
}  // namespace ipfs::cmd::ipfs_run
