// The gateway's lazy seeker: a file opened through the core API, seen by the content server as
// a seekable stream whose seeks only move a logical position. The underlying reader moves at
// the next read, so the content server's seeks to the end and back (to learn the size) cost
// nothing, and a range request moves the reader once. Belongs to one request.
#pragma once

#include <cstdint>
#include <memory>

#include "ipfs/files/files.h"
#include "platform/http/content.h"

namespace ipfs::core::corehttp {

using platform::Result;

// What the lazy seeker moves: a reader that can be positioned.
class Seekable {
 public:
  virtual ~Seekable() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // whence 0, 1, 2 as for lseek; the position reached.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<void> Close() { return {}; }
  // Up to `n` bytes sent through `w` from files (ReadSeeker::SendTo); 0 when it cannot.
  virtual Result<size_t> SendTo(platform::http::ResponseWriter& w, size_t n) {
    (void)w;
    (void)n;
    return size_t{0};
  }
};

// The seekable form of a file of the file view: the DAG reader of a UnixFS file, the target of
// a symbolic link. Other files cannot be positioned ("file does not support seeking").
std::unique_ptr<Seekable> SeekableFile(std::shared_ptr<files::File> f);

class lazySeeker final : public platform::http::ReadSeeker {
 public:
  lazySeeker(std::unique_ptr<Seekable> reader, int64_t size)
      : reader_(std::move(reader)), size_(size) {}
  // Moves the logical offset: whence 0 from the start, 1 from the offset, 2 from the size.
  // "invalid seek offset" for a negative target, "invalid whence: %d" for another whence.
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // Reads at the logical offset, moving the underlying reader there first when it is elsewhere.
  Result<size_t> Read(char* buf, size_t n) override;
  // As Read, through the reader's SendTo.
  Result<size_t> SendTo(platform::http::ResponseWriter& w, size_t n) override;
  Result<void> Close() { return reader_->Close(); }
  // The bytes Read has returned, wherever they were read from.
  int64_t BytesRead() const { return read_; }

 private:
  // Moves the underlying reader to the logical offset when it is elsewhere.
  Result<void> reachOffset();

  std::unique_ptr<Seekable> reader_;
  int64_t size_;
  int64_t offset_ = 0;
  int64_t realOffset_ = 0;
  int64_t read_ = 0;
};

}  // namespace ipfs::core::corehttp
