// The crypto library's per-thread state on the process-wide pool threads is freed when the
// process ends: a child process (this binary again, under the leak checker) starts the pools
// before it touches any crypto, signs and draws random bytes on pool threads, and exits; the
// leak checker makes it fail when any of that state was lost at exit.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/executor.h"

extern char** environ;

namespace {

namespace cc = platform::concurrency;

constexpr const char* kChildVar = "ZULN_POOL_CRYPTO_CHILD";
constexpr const char* kLsan = "/usr/lib/x86_64-linux-gnu/liblsan.so.0";

// In the child: pools first, then crypto on several pool threads, then a normal exit.
void ChildScenario() {
  (void)cc::ExecutorPool::Blocking();
  (void)cc::ExecutorPool::Network();
  const int jobs = 8;
  auto done = cc::Chan<int>::Make(jobs);
  for (int i = 0; i < jobs; ++i) {
    cc::PostBlocking([done] {
      unsigned char b[16];
      (void)RAND_bytes(b, sizeof b);
      ERR_set_mark();
      ERR_pop_to_mark();
      done.Send(1);
    });
  }
  for (int i = 0; i < jobs; ++i) done.Recv();
  std::exit(0);  // statics (the pools among them) end here, then the leak check runs
}

TEST(PoolCryptoAtExit, PerThreadCryptoStateIsFreedWhenTheProcessEnds) {
  if (std::getenv(kChildVar) != nullptr) ChildScenario();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "this build runs its own leak checker";
#endif
#if defined(__SANITIZE_THREAD__)
  // Both runtimes replace the allocator: the child would crash on its first allocation.
  GTEST_SKIP() << "the leak checker cannot be loaded into a thread-sanitizer process";
#endif
  if (!std::filesystem::exists(kLsan)) GTEST_SKIP() << "no leak checker library at " << kLsan;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=PoolCryptoAtExit.*"};
  std::vector<std::string> env = {std::string(kChildVar) + "=1", std::string("LD_PRELOAD=") + kLsan,
                                  "LSAN_OPTIONS=exitcode=23"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("LSAN_OPTIONS=", 0) == 0) continue;
    env.push_back(v);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the leak checker found crypto state lost at exit (23 = leaks)";
}

}  // namespace
