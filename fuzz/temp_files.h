// A folder of its own for a target that feeds its input to a loader as a file: made once per
// process (in memory when /dev/shm is there, so that the loaders' synced writes cost little),
// reused by every input and removed when the process ends normally.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/bytes.h"

namespace fuzz {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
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
