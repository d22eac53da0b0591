// An awaitable stream over fixed bytes, for fuzz targets of the readers that work over the
// runtime's streams (platform/net/message.h and what builds on it): the peer's bytes are
// handed out in pieces of at most `piece` bytes, then EOF; what is written is dropped; the
// read deadline is only recorded, so a target can check that a reader put it back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/error.h"
#include "platform/net/errors.h"

namespace fuzz {

struct MemStream {
  using Clock = std::chrono::steady_clock;

  platform::ByteView data;
  size_t at = 0;
  size_t piece = 1;
  std::optional<Clock::time_point> deadline;

  platform::concurrency::Task<platform::Result<size_t>> Read(std::span<uint8_t> out) {
    if (at == data.size()) co_return std::unexpected(platform::net::ErrEOF());
    const size_t n = std::min({out.size(), data.size() - at, piece});
    std::copy_n(data.begin() + at, n, out.begin());
    at += n;
    co_return n;
  }
  platform::concurrency::Task<platform::Result<void>> Write(platform::ByteView) {
    co_return platform::Result<void>{};
  }
  void SetReadDeadline(std::optional<Clock::time_point> t) { deadline = t; }
  std::optional<Clock::time_point> ReadDeadline() const { return deadline; }
};

}  // namespace fuzz
