#include "client/api/sysinfo.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "platform/gotext/strconv.h"

namespace client::api {

using platform::Err;

bool SleepFor(const platform::concurrency::Context& ctx, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (ctx.Err()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

platform::Result<CpuTimes> ReadCpuTimes(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return Err("cannot read " + path);
  std::istringstream ss(line);
  std::string label;
  ss >> label;
  if (label != "cpu") return Err(path + ": no cpu line");
  // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
  uint64_t v[8] = {};
  int n = 0;
  while (n < 8 && ss >> v[n]) ++n;
  if (n < 4) return Err(path + ": short cpu line");
  CpuTimes t;
  for (int i = 0; i < n; ++i) t.total += v[i];
  const uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
  t.busy = t.total - idle;
  return t;
}

double CpuPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0;
  const double total = static_cast<double>(after.total - before.total);
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  double p = busy / total * 100.0;
  return p > 100 ? 100 : p;
}

platform::Result<double> SampleCpu(const platform::concurrency::Context& ctx, std::chrono::milliseconds period) {
  auto a = ReadCpuTimes();
  if (!a) return std::unexpected(a.error());
  if (!SleepFor(ctx, period)) return Err("context canceled");
  auto b = ReadCpuTimes();
  if (!b) return std::unexpected(b.error());
  return CpuPercent(*a, *b);
}

platform::Result<MemoryFigures> ReadMemory(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Err("cannot read " + path);
  MemoryFigures m;
  bool total = false, avail = false;
  std::string key;
  uint64_t kb;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    if (!(ss >> key >> kb)) continue;
    if (key == "MemTotal:") m.total = kb * 1024, total = true;
    if (key == "MemAvailable:") m.available = kb * 1024, avail = true;
  }
  if (!total || !avail) return Err(path + ": no MemTotal or MemAvailable");
  return m;
}

platform::Result<DiskUsage> Usage(const std::string& path) {
  struct statvfs st {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) {
    return Err("statvfs " + path + ": " + std::string(std::strerror(errno)));
  }
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * unit;
  u.free = std::min(static_cast<uint64_t>(st.f_bavail) * unit, u.total);
  return u;
}

namespace {

// Mount table fields escape blanks and backslashes as octal ("\040").
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

platform::Result<std::vector<std::string>> RealMounts(const std::string& mountinfo, const std::string& filesystems) {
  std::ifstream fs(filesystems);
  if (!fs) return Err("cannot read " + filesystems);
  // The types that live on a block device: listed without "nodev". A type the list lacks
  // (namespace handles, for one) is no file system a user can pick.
  std::set<std::string> real;
  std::string line;
  while (std::getline(fs, line)) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w) f.push_back(w);
    if (f.size() == 1) real.insert(f[0]);
  }
  std::ifstream in(mountinfo);
  if (!in) return Err("cannot read " + mountinfo);
  std::vector<std::string> out;
  std::set<std::string> devices;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w) f.push_back(w);
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (f.size() < 5 || dash == 0 || dash + 1 >= f.size()) continue;
    if (!real.contains(f[dash + 1])) continue;
    // A second mount of a device (a bind of one of its folders) is the same drive again.
    if (!devices.insert(f[2]).second) continue;
    out.push_back(Unescape(f[4]));
  }
  return out;
}

MinerDisk ComputeMinerDisk(const DiskUsage& disk, int64_t repo_size, const std::string& repo_limit) {
  int64_t p = 100;
  if (auto v = platform::gotext::ParseInt(repo_limit, 10, 64)) p = *v;
  MinerDisk d;
  d.total = static_cast<int64_t>(disk.total);
  const int64_t free = static_cast<int64_t>(std::min(disk.free, disk.total));
  const int64_t used = d.total - free;
  const int64_t repo = std::max<int64_t>(repo_size, 0);
  // A per cent below 0 allows nothing; the product saturates rather than wrap.
  int64_t limit = 0;
  if (p > 0 && __builtin_mul_overflow(p, d.total / 100, &limit)) limit = std::numeric_limits<int64_t>::max();
  d.limit = limit;
  d.repo_used = repo;
  d.sys_used = std::max<int64_t>(used - repo, 0);
  const int64_t left = limit - used;
  if (left >= 0) {
    // No more than is free may still be written, whatever share the setting allows.
    d.repo_free = std::min(left, free);
    d.sys_free = free - d.repo_free;
  } else {
    d.repo_free = 0;
    d.sys_free = free;
  }
  return d;
}

void CpuSampler::Start() {
  if (thread_.Joinable()) return;
  auto [ctx, cancel] = platform::concurrency::WithCancel(platform::concurrency::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = platform::concurrency::Thread("cpu-sampler", [this, ctx = ctx_] {
    while (!ctx.Err()) {
      auto p = SampleCpu(ctx, std::chrono::milliseconds(1000));
      if (p) {
        percent_.store(static_cast<int64_t>(*p));
      } else if (!ctx.Err()) {
        // A reading that failed keeps the last figure; wait before the next try.
        SleepFor(ctx, std::chrono::milliseconds(1000));
      }
    }
  });
}

void CpuSampler::Stop() {
  if (cancel_) cancel_();
  thread_.Join();
}

}  // namespace client::api
