// Dropping a file's pages from the page cache, for tests of reads that must not wait for the
// disk. The kernel takes the drop as advice: pages under writeback or in use elsewhere may stay,
// so the drop is repeated until no page of the file is resident, and reported as failed when
// they stay (as they always do on a memory file system).
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// True once no page of `path` is in the page cache, nor comes back within 50 ms.
inline bool DropFromPageCache(const std::string& path) {
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0 || sf.f_type == TMPFS_MAGIC) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Mapped only to ask which pages are resident: never touched, so no page is brought in.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  bool gone = false;
  for (int attempt = 0; attempt < 50 && !gone; ++attempt) {
    ::fdatasync(fd);
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) break;
    if (map == MAP_FAILED) {
      gone = true;  // nothing to check (an empty file, or no map): the advice is all there is
      break;
    }
    std::vector<unsigned char> resident((size + page - 1) / page);
    auto none = [&] {
      if (::mincore(map, size, resident.data()) != 0) return false;
      for (unsigned char r : resident) {
        if (r & 1) return false;
      }
      return true;
    };
    // A read-ahead still under way can bring pages back after the drop: they must stay out.
    if (none()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone = none();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (map != MAP_FAILED) ::munmap(map, size);
  ::close(fd);
  return gone;
}

}  // namespace platform::testing
