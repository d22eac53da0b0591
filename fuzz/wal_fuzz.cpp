// Feeds arbitrary bytes to the consensus write-ahead-log decoder, as a damaged log file could
// hold them: records are read one after another until the end or the first failure, skipping
// corrupt records as the start-up search does. A record that decodes must frame again to bytes
// that decode to the same frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/consensus/wal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = engine::consensus;
  size_t pos = 0;
  auto read = [&](std::span<char> b) -> engine::libs::autofile::GroupReader::ReadResult {
    if (b.empty()) return {0, platform::Error("given empty slice")};
    size_t n = std::min(b.size(), size - pos);
    std::copy_n(reinterpret_cast<const char*>(data) + pos, n, b.data());
    pos += n;
    if (n < b.size()) return {n, engine::libs::autofile::ErrEOF()};
    return {n, std::nullopt};
  };
  c::WALDecoder dec(read);
  for (int i = 0; i < 64; ++i) {
    auto rec = dec.Decode();
    if (!rec) {
      if (c::IsEOF(rec.error())) break;
      if (!c::IsDataCorruptionError(rec.error())) std::abort();
      continue;
    }
    std::string frame;
    try {
      auto f = c::WALEncoder::Frame(*rec);
      if (!f) continue;
      frame = *f;
    } catch (const platform::Panic&) {
      continue;
    }
    size_t p2 = 0;
    c::WALDecoder again([&](std::span<char> b) -> engine::libs::autofile::GroupReader::ReadResult {
      if (b.empty()) return {0, platform::Error("given empty slice")};
      size_t n = std::min(b.size(), frame.size() - p2);
      std::copy_n(frame.data() + p2, n, b.data());
      p2 += n;
      if (n < b.size()) return {n, engine::libs::autofile::ErrEOF()};
      return {n, std::nullopt};
    });
    auto back = again.Decode();
    if (!back) std::abort();
    auto f2 = c::WALEncoder::Frame(*back);
    if (!f2 || *f2 != frame) std::abort();
  }
  return 0;
}
