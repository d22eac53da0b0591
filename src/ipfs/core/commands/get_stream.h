// The byte plumbing of `get`: a pipe between the archive writer and the reply, and a gzip
// compressor (one RFC 1952 member with an empty header and operating-system byte 255).
//
// The pipe holds at most its capacity: the writer waits while it is full, the reader while it
// is empty. Closing the writing end (with or without an error) ends the stream for the reader;
// closing the reading end makes every write fail, so a writer is never left waiting for a
// reader that went away. One thread writes and one thread reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipfs/tar/ustar.h"
#include "platform/error.h"
#include "platform/http/body_reader.h"

struct z_stream_s;

namespace ipfs::core::commands {

using platform::Error;
using platform::Result;

// "io: read/write on closed pipe".
const Error& ErrClosedPipe();

class Pipe {
 public:
  explicit Pipe(size_t capacity) : cap_(capacity) {}
  Result<void> Write(std::string_view data);
  // Ends the stream: the reader sees the end, or `err` after the bytes already written.
  void CloseWrite(std::optional<Error> err = std::nullopt);
  Result<size_t> Read(char* buf, size_t n);
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Unread bytes are buf_[off_, end); the front is dropped only once it is most of the buffer,
  // so reads cost no more than the bytes they take.
  std::string buf_;  // guarded by mu_
  size_t off_ = 0;   // guarded by mu_
  size_t cap_;
  bool writeClosed_ = false;        // guarded by mu_
  std::optional<Error> writeErr_;  // guarded by mu_
  bool readClosed_ = false;         // guarded by mu_
};

// The writing end of a pipe as a tar sink.
class PipeSink final : public tar::Sink {
 public:
  explicit PipeSink(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<void> Write(std::string_view data) override { return p_->Write(data); }

 private:
  std::shared_ptr<Pipe> p_;
};

// Compresses into `out` at `level` (1 to 9, or -1 for the default).
class GzipSink final : public tar::Sink {
 public:
  static Result<std::unique_ptr<GzipSink>> New(tar::Sink& out, int level);
  ~GzipSink() override;
  Result<void> Write(std::string_view data) override;
  // Ends the member (trailer included). Further writes fail.
  Result<void> Close();

 private:
  explicit GzipSink(tar::Sink& out) : out_(out) {}
  Result<void> deflateAll(int flush);
  tar::Sink& out_;
  z_stream_s* zs_ = nullptr;
  bool closed_ = false;
};

}  // namespace ipfs::core::commands
