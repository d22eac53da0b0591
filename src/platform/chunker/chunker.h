// Chunkers: splitters that cut a byte stream into the chunks that become a file's leaves.
// Fixed-size splitters cut every `size` bytes; the Rabin and buzhash splitters cut where a
// rolling hash of the last bytes meets a condition, so an insertion early in a file moves only
// nearby boundaries. A splitter and its reader belong to one thread at a time: the splitter
// calls the reader only from NextBytes. The Rabin splitter reads ahead of the chunk it returns
// (a few MiB at most) and looks for the cut points of those bytes on the blocking pool while
// the caller works on the chunks before them; no such job outlives its splitter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::chunker {

inline constexpr int64_t kDefaultBlockSize = 262144;
// The largest chunk any splitter makes.
inline constexpr int64_t kMaxChunkSize = 1048576;

// A source of bytes: Read fills the front of `buf` and returns how many bytes it gave, 0 only at
// the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Reads from an open file descriptor (not closed by the reader).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Reads from bytes held in memory.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(Bytes data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  Bytes data_;
  size_t pos_ = 0;
};

class Splitter {
 public:
  virtual ~Splitter() = default;
  // The next chunk, or none at the end of the data (an empty stream gives no chunk at all).
  // A read error is returned as it is; the splitter is then at an end.
  virtual Result<std::optional<Bytes>> NextBytes() = 0;
  virtual Reader& GetReader() = 0;
};

// Chunks of exactly `size` bytes (the last may be shorter).
std::unique_ptr<Splitter> NewSizeSplitter(std::shared_ptr<Reader> r, int64_t size);
// Content-defined chunks of `min` to `max` bytes, about `avg` on average.
std::unique_ptr<Splitter> NewRabinMinMax(std::shared_ptr<Reader> r, int64_t min, int64_t avg,
                                         int64_t max);
// Content-defined chunks with the buzhash rolling hash.
std::unique_ptr<Splitter> NewBuzhash(std::shared_ptr<Reader> r);

// Makes a splitter from its text: "" or "default" (fixed 262144), "size-N" (1 <= N <= 1048576),
// "rabin", "rabin-AVG", "rabin-MIN-AVG-MAX" (each number optionally labelled "min:", "avg:",
// "max:"), "buzhash". Errors: "chunker size must be greater than 0", "chunker parameters may not
// exceed the maximum chunk size of 1048576", the number parser's error, the Rabin form errors
// ("incorrect format (expected 'rabin-[min]-[avg]-[max]')", "rabin min must be greater than
// 16", "incorrect format: rabin-min must be smaller than rabin-avg", "incorrect format:
// rabin-avg must be smaller than rabin-max", "incorrect format: label must be %s"), and
// "unrecognized chunker option: %s".
Result<std::unique_ptr<Splitter>> FromString(std::shared_ptr<Reader> r, std::string_view spec);

}  // namespace platform::chunker
