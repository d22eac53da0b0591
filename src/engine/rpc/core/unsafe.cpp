// Operator routes: dialing, dropping the mempool, CPU and heap profiles. The table mounts them
// only when the configuration allows unsafe routes.
//
// Profiles go only into the node's data folder under a plain file name: the caller names the
// file, never the folder. The CPU profiler is gperftools' (the same sampled profile format the
// usual pprof tools read). The heap profile is gperftools' heap profiler's, which exists only
// when the program runs on tcmalloc with the heap profiler on (LD_PRELOAD of libtcmalloc and
// HEAPPROFILE set); the program keeps the system allocator otherwise, so the route then says
// that no heap profiler runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/rpc/core/routes.h"
#include "platform/gotext/strconv.h"

namespace engine::rpc::core {

using platform::Err;

namespace {

// The open CPU profile, one per process like the profiler itself.
struct CPUProfile {
  std::mutex mu;
  int fd = -1;
};
CPUProfile& Profile() {
  static CPUProfile p;
  return p;
}

std::string SysErr(const std::string& op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// The path of a profile named `filename` in the node's data folder.
platform::Result<std::string> ProfilePath(const Environment& env, const std::string& filename) {
  if (env.DataDir.empty()) return Err("profiles are off: the node has no data folder");
  bool bad = filename.empty() || filename == "." || filename.find('/') != std::string::npos ||
             filename.find("..") != std::string::npos || filename.find('\0') != std::string::npos;
  if (bad) {
    return Err(fmt::format("invalid profile file name {}: a plain file name is required, the profile is written "
                           "into the node's data folder",
                           platform::gotext::Quote(filename)));
  }
  return env.DataDir + "/" + filename;
}

platform::Result<int> CreateProfileFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(SysErr("open", path));
  return fd;
}

}  // namespace

Result<ctypes::ResultDialSeeds> UnsafeDialSeeds(const Environment& env, const CallContext&,
                                                const std::vector<std::string>& seeds) {
  if (seeds.empty()) return Err("no seeds provided");
  env.Logger->Info("DialSeeds", {"seeds", fmt::format("[{}]", fmt::join(seeds, " "))});
  if (!env.P2PPeers) return Err("no switch");
  if (auto r = env.P2PPeers->DialPeersAsync(seeds); !r) return std::unexpected(r.error());
  return ctypes::ResultDialSeeds{"Dialing seeds in progress. See /net_info for details"};
}

Result<ctypes::ResultDialPeers> UnsafeDialPeers(const Environment& env, const CallContext&,
                                                const std::vector<std::string>& peers, bool persistent) {
  if (peers.empty()) return Err("no peers provided");
  env.Logger->Info("DialPeers", {"peers", fmt::format("[{}]", fmt::join(peers, " ")), "persistent", persistent});
  if (!env.P2PPeers) return Err("no switch");
  if (persistent) {
    if (auto r = env.P2PPeers->AddPersistentPeers(peers); !r) return std::unexpected(r.error());
  }
  if (auto r = env.P2PPeers->DialPeersAsync(peers); !r) return std::unexpected(r.error());
  return ctypes::ResultDialPeers{"Dialing peers in progress. See /net_info for details"};
}

Result<ctypes::ResultUnsafeFlushMempool> UnsafeFlushMempool(const Environment& env, const CallContext&) {
  env.Mempool->Flush();
  return ctypes::ResultUnsafeFlushMempool{};
}

Result<ctypes::ResultUnsafeProfile> UnsafeStartCPUProfiler(const Environment& env, const CallContext&,
                                                           const std::string& filename) {
  auto path = ProfilePath(env, filename);
  if (!path) return std::unexpected(path.error());
  auto& p = Profile();
  std::lock_guard lock(p.mu);
  if (p.fd >= 0 || ProfilingIsEnabledForAllThreads()) return Err("cpu profiling already in use");
  auto fd = CreateProfileFile(*path);
  if (!fd) return std::unexpected(fd.error());
  if (!ProfilerStart(path->c_str())) {
    ::close(*fd);
    return Err("cpu profiling could not start");
  }
  p.fd = *fd;
  return ctypes::ResultUnsafeProfile{};
}

Result<ctypes::ResultUnsafeProfile> UnsafeStopCPUProfiler(const Environment&, const CallContext&) {
  auto& p = Profile();
  std::lock_guard lock(p.mu);
  ProfilerStop();
  if (p.fd < 0) return Err("invalid argument");
  int rc = ::close(p.fd);
  p.fd = -1;
  if (rc != 0) return Err(std::string("close: ") + std::strerror(errno));
  return ctypes::ResultUnsafeProfile{};
}

Result<ctypes::ResultUnsafeProfile> UnsafeWriteHeapProfile(const Environment& env, const CallContext&,
                                                           const std::string& filename) {
  auto path = ProfilePath(env, filename);
  if (!path) return std::unexpected(path.error());
  auto fd = CreateProfileFile(*path);
  if (!fd) return std::unexpected(fd.error());
  struct Closer {
    int fd;
    bool closed = false;
    ~Closer() {
      if (!closed) ::close(fd);
    }
  } closer{*fd};
  // The heap profiler lives in tcmalloc, present only when the program was started on it.
  using RunningFn = int (*)();
  using ProfileFn = char* (*)();
  auto running = reinterpret_cast<RunningFn>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto get = reinterpret_cast<ProfileFn>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (!running || !get || !running()) {
    return Err("heap profiler is not running: start the node on tcmalloc with HEAPPROFILE set");
  }
  char* profile = get();
  if (!profile) return Err("heap profile is empty");
  std::string_view text(profile);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(*fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::free(profile);
      return Err(SysErr("write", *path));
    }
    off += static_cast<size_t>(n);
  }
  std::free(profile);
  closer.closed = true;
  if (::close(*fd) != 0) return Err(SysErr("close", *path));
  return ctypes::ResultUnsafeProfile{};
}

}  // namespace engine::rpc::core
