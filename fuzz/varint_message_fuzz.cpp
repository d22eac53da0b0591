// Length-prefixed messages as a peer sends them: the fuzzer's bytes are the whole stream, read
// in pieces whose sizes the first byte picks, under a small message limit. The reader must give
// a message no longer than the limit or an error value, and never grow its buffer ahead of the
// bytes that arrived.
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
  auto m = cc::BlockOn(platform::net::ReadVarintMessage(s, kLimit, Clock::now() + std::chrono::seconds(10)));
  if (m && (m->size() > kLimit || m->size() > size)) std::abort();
  // The caller's deadline setting (none) is back as it was.
  if (s.deadline) std::abort();
  return 0;
}
