// The test meshes' own bookkeeping: which leftovers a new mesh removes (only those of its own
// prefix whose process is gone, also when another prefix starts alike), and a process started
// inside a host with the environment it was given.
#include "netns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "program_util.h"

namespace {

using namespace std::chrono_literals;

// A process id that names no process: a child that has exited and been reaped.
pid_t GonePid() {
  const pid_t p = ::fork();
  if (p == 0) _exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

std::string Id(const std::string& prefix, pid_t pid) {
  return prefix + netns::detail::kSeparator + netns::detail::Base36(static_cast<unsigned long>(pid)) + "00";
}

TEST(NetnsStale, OnlyAGoneProcessOfTheSamePrefixLeavesAStaleMesh) {
  const pid_t gone = GonePid();
  EXPECT_TRUE(netns::detail::Stale(Id("zt", gone), "zt"));
  // A prefix that starts like another does not read the other's ids as its own, either way.
  EXPECT_FALSE(netns::detail::Stale(Id("ztx1", gone), "zt"));
  EXPECT_FALSE(netns::detail::Stale(Id("zt", gone), "ztx1"));
  EXPECT_TRUE(netns::detail::Stale(Id("ztx1", gone), "ztx1"));
  // A live process's mesh, this one's included, is not stale; nor is a name of another form.
  EXPECT_FALSE(netns::detail::Stale(Id("zt", ::getpid()), "zt"));
  EXPECT_FALSE(netns::detail::Stale(Id("zt", ::getppid()), "zt"));
  EXPECT_FALSE(netns::detail::Stale("zt" + netns::detail::Base36(static_cast<unsigned long>(gone)) + "00", "zt"));
  EXPECT_FALSE(netns::detail::Stale("zt_", "zt"));
}

TEST(NetnsSpawn, AChildInAHostHasTheGivenEnvironmentOverTheParents) {
  if (const std::string why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string err;
  auto mesh = netns::Mesh::Make(1, &err);
  ASSERT_TRUE(mesh) << err;
  ::setenv("H99C_NETNS_KEPT", "parent", 1);
  ::setenv("H99C_NETNS_OVERRIDDEN", "parent", 1);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("netns-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  pid_t pid = mesh->Spawn(0, {"/bin/sh", "-c", "echo \"$H99C_NETNS_KEPT $H99C_NETNS_OVERRIDDEN $H99C_NETNS_NEW\""},
                          {"H99C_NETNS_OVERRIDDEN=child", "H99C_NETNS_NEW=new"}, dir / "out", dir / "err");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForChild(pid, 60s, dir / "err", dir / "out"), 0);
  std::ifstream in(dir / "out");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out, "parent child new\n");
  std::filesystem::remove_all(dir);
}

}  // namespace

// A test killed while its delay line was up leaves vde_switch, wirefilter, their bridge and
// taps behind; the next mesh's sweep ends and removes them, as it does the namespaces.
TEST(NetnsStale, ADelayLineOfAKilledTestIsSweptAway) {
  if (const std::string why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = netns::DelayLine::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  int fds[2], go[2];
  // Close-on-exec: the delay line's daemons must not hold the pipes open.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::close(go[1]);
    std::string err;
    auto mesh = netns::Mesh::Make(1, &err);
    auto delay = mesh ? netns::DelayLine::Make(*mesh, 0, 5, &err) : nullptr;
    const std::string out = delay ? mesh->Name(0) : "!" + err;
    (void)!::write(fds[1], out.data(), out.size());
    ::close(fds[1]);
    // Alive until the test has seen the line: once its owner is gone, any other test's mesh may
    // sweep it away first.
    char c;
    (void)!::read(go[0], &c, 1);
    ::kill(::getpid(), SIGKILL);  // no destructor runs
    _exit(1);
  }
  ::close(fds[1]);
  ::close(go[0]);
  std::string ns;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) ns.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  const auto dir = netns::detail::DelayDir(ns);
  const auto linkThere = [](const std::string& l) { return netns::detail::Run("ip link show " + l).second == 0; };
  const bool lineUp = !ns.empty() && ns.front() != '!' && linkThere(ns + "r") && std::filesystem::exists(dir / "sw.pid");
  long sw = 0;
  if (lineUp) std::ifstream(dir / "sw.pid") >> sw;
  ::close(go[1]);  // the owner dies now, leaving its line behind
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_FALSE(ns.empty());
  ASSERT_NE(ns.front(), '!') << ns;
  ASSERT_TRUE(lineUp) << "the delay line of " << ns << " was not up";
  ASSERT_GT(sw, 1);

  std::string err;
  auto next = netns::Mesh::Make(1, &err);  // its sweep
  ASSERT_TRUE(next) << err;
  EXPECT_FALSE(linkThere(ns + "r"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The switch ends on the signal; its taps go with it.
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::kill(static_cast<pid_t>(sw), 0) != 0;
    if (!ended) ::usleep(100000);
  }
  EXPECT_TRUE(ended) << "vde_switch " << sw << " still runs";
  for (int i = 0; i < 300 && (linkThere(ns + "a") || linkThere(ns + "b")); ++i) ::usleep(100000);
  EXPECT_FALSE(linkThere(ns + "a"));
  EXPECT_FALSE(linkThere(ns + "b"));
}
