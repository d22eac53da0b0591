// A folder of its own for a target that feeds its input to a loader as a file: made once per
// process (in memory when /dev/shm is there, so that the loaders' synced writes cost little),
// reused by every input and removed when the process ends normally.
//
// A run that aborts (a finding, a time-out, a signal) leaves its folders behind. Their names end
// in the process ID that made them, so that the next run of the same target removes those of
// processes that are gone, and leaves alone those of runs still going.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace fuzz {

// Where the targets' folders go: in memory when /dev/shm is there.
inline std::filesystem::path FolderBase() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
}

// The process ID that "<prefix>-<pid>" or "<prefix>-<pid>-<n>" names, or 0 for another name.
inline pid_t OwnerOf(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '-') return 0;
  name.remove_prefix(prefix.size() + 1);
  const auto digits = [](std::string_view v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t dash = name.find('-');
  const std::string_view pid = name.substr(0, dash);
  if (!digits(pid) || (dash != std::string_view::npos && !digits(name.substr(dash + 1)))) return 0;
  pid_t v = 0;
  if (std::from_chars(pid.data(), pid.data() + pid.size(), v).ec != std::errc{}) return 0;
  return v;
}

// Removes the folders "<prefix>-<pid>[-<n>]" in `base` whose process is gone. A process that
// cannot be signalled for want of rights is alive.
inline void RemoveStaleFolders(const std::filesystem::path& base, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const pid_t pid = OwnerOf(e.path().filename().string(), prefix);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}

class TempFolder {
 public:
  // "<base>/<prefix>-<pid>-<n>", made empty, after removing the ones of processes that are gone.
  explicit TempFolder(const std::string& prefix) {
    static std::atomic<unsigned> made{0};
    const std::filesystem::path base = FolderBase();
    RemoveStaleFolders(base, prefix);
    path_ = base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!std::filesystem::create_directory(path_, ec)) std::abort();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteWhole(const std::string& path, platform::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Seeds are written by the program's own save functions: with ZULN_WRITE_SEEDS=<folder> a target
// writes its seeds there and ends instead of fuzzing. For LLVMFuzzerInitialize: either that, or
// the target's set-up.
template <class WriteSeeds, class Setup>
int SeedsOrSetup(WriteSeeds write, Setup setup) {
  if (const char* out = std::getenv("ZULN_WRITE_SEEDS")) {
    std::filesystem::create_directories(out);
    write(std::string(out));
    std::exit(0);
  }
  setup();
  return 0;
}

}  // namespace fuzz
