// A console program over the in-process runner, for the end-to-end tests: runs its command line
// through mainRetRun and exits 0 on success, else with the command's exit status (1 when it
// has none). For "daemon" it also reports the daemon's start status on standard error as
// "[ready] ok" or "[ready] <failure text>", as a starter waiting on DaemonReady sees it, and
// "[after] ..." for a status sent after that one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ipfs/cmd/ipfs/run/daemon.h"
#include "ipfs/cmd/ipfs/run/runner.h"
#include "ipfs/cmds/cli/run.h"
#include "platform/os/heap.h"

namespace run = ipfs::cmd::ipfs_run;

int main(int argc, char** argv) {
  // As the program itself does.
  (void)platform::os::KeepLargeBuffersOutOfArenas();
  std::vector<std::string> args(argv, argv + argc);
  bool daemon = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "daemon") daemon = true;
  }
  platform::Result<void> result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = run::mainRetRun(args);
    done = true;
  });
  // A run that ends before its daemon starts (a parse error) sends nothing.
  while (daemon) {
    const bool ended = done;  // read before the look: a status sent before the end is seen
    if (auto s = run::DaemonReady().TryRecv()) {
      std::fprintf(stderr, "[ready] %s\n", s->value.Ready ? "ok" : s->value.Err.c_str());
      std::fflush(stderr);
      break;
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  // A run sends one status: anything still waiting once it has ended is a second one.
  if (daemon) {
    if (auto s = run::DaemonReady().TryRecv()) {
      std::fprintf(stderr, "[after] %s\n", s->value.Ready ? "ok" : s->value.Err.c_str());
    }
  }
  if (result) return 0;
  auto status = ipfs::cmds::cli::ExitStatus(result.error());
  return status ? *status : 1;
}
