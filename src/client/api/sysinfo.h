// Figures of the machine, read from Linux's own sources: processor load from `/proc/stat`
// (two readings a sample apart), memory from `/proc/meminfo` (total and available), the usage of
// the volume holding a path from `statvfs`, and the mounted real file systems from
// `/proc/self/mountinfo` (those whose type `/proc/filesystems` lists without "nodev", each
// device once).
//
// `CpuSampler` owns the one thread that samples the processor load every second; the video
// finder and the monitor broadcaster read its latest figure. Everything else is a pure read;
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace client::api {

// Sleeps `d` unless `ctx` ends first; false when it ended.
bool SleepFor(const platform::concurrency::Context& ctx, std::chrono::milliseconds d);

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
// The first line of `/proc/stat` ("cpu ..."), or an error when it cannot be read.
platform::Result<CpuTimes> ReadCpuTimes(const std::string& path = "/proc/stat");
// The load between two readings in per cent (0 when no time passed).
double CpuPercent(const CpuTimes& before, const CpuTimes& after);
// Samples the whole machine's load over `period`; the cancellation when `ctx` ends first.
platform::Result<double> SampleCpu(const platform::concurrency::Context& ctx, std::chrono::milliseconds period);

struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
};
platform::Result<MemoryFigures> ReadMemory(const std::string& path = "/proc/meminfo");

// A volume's size and its free bytes, counted as an unprivileged writer may use them (blocks
// reserved for the superuser are not free); what is not free counts as used.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t free = 0;
};
platform::Result<DiskUsage> Usage(const std::string& path);

// The mount points of real file systems, in the order of the mount table: a type that needs a
// block device, and only the first mount of each device (binds of a folder of a file system
// already listed are left out), so pseudo file systems and namespace handles never show.
platform::Result<std::vector<std::string>> RealMounts(const std::string& mountinfo = "/proc/self/mountinfo",
                                                      const std::string& filesystems = "/proc/filesystems");

// The disk figures of the monitor from the volume's total `T` and free bytes `F` (used
// `U` = T − F), the repository size `R` and the limit setting's text. No figure is negative:
// the repository's allowance is at most what is free, and the system's part of the used bytes
// is at least 0.
struct MinerDisk {
  std::string mount;
  int64_t total = 0, sys_used = 0, sys_free = 0, repo_used = 0, repo_free = 0, limit = 0;
};
MinerDisk ComputeMinerDisk(const DiskUsage& disk, int64_t repo_size, const std::string& repo_limit);

class CpuSampler {
 public:
  CpuSampler() = default;
  ~CpuSampler() { Stop(); }
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;
  // Starts the sampling thread (once).
  void Start();
  void Stop();
  // The integer part of the latest load in per cent; 0 until the first sample. A failed sample
  // keeps the figure before it.
  int64_t Percent() const { return percent_.load(); }
  // For tests: sets the figure.
  void Set(int64_t v) { percent_.store(v); }

 private:
  std::atomic<int64_t> percent_{0};
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::Thread thread_;
};

}  // namespace client::api
