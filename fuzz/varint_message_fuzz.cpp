// Length-prefixed messages as a peer sends them: the fuzzer's bytes are the whole stream, read
// in pieces whose sizes the first byte picks, under a small message limit. The reader must give
// a message no longer than the limit or an error value, and never grow its buffer ahead of the
// bytes that arrived; read in two halves (the first byte's high bit), the same of each half.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "mem_stream.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/net/errors.h"
#include "platform/net/message.h"

namespace {

namespace cc = platform::concurrency;
using Clock = std::chrono::steady_clock;
using fuzz::MemStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kLimit = 4096;
  MemStream s{platform::ByteView(data + 1, size - 1), 0, static_cast<size_t>(data[0] % 16) + 1};
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (data[0] & 0x80) {
    // Read in two halves, as a reader that waits for room between them does: the length alone
    // first, then exactly that many bytes.
    auto n = cc::BlockOn(platform::net::ReadVarintLength(s, kLimit, deadline));
    if (s.deadline) std::abort();  // put back after each half
    if (!n) return 0;
    if (*n > kLimit) std::abort();
    auto m = cc::BlockOn(platform::net::ReadVarintBody(s, *n, deadline));
    if (m && m->size() != *n) std::abort();
  } else {
    auto m = cc::BlockOn(platform::net::ReadVarintMessage(s, kLimit, deadline));
    if (m && (m->size() > kLimit || m->size() > size)) std::abort();
  }
  // The caller's deadline setting (none) is back as it was.
  if (s.deadline) std::abort();
  return 0;
}
