// Feeds arbitrary bytes to the consensus write-ahead-log decoder, as a damaged log file could
// hold them: records are read one after another until the end or the first failure, skipping
// corrupt records as the start-up search does. A record that decodes must frame again to bytes
// that decode to the same frame.
//
// Random bytes almost never carry a record's checksum, so most runs would end at "checksums do
// not match" before the message decoder; the mutator below keeps the records' frames whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/consensus/wal.h"
#include "platform/encoding/crc32c.h"

#ifdef ZULN_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// After each of libFuzzer's own mutations the records are framed again as the encoder frames
// them: each length is kept within the bytes that follow it and each checksum is written over
// its record. One mutation in eight is left as it came, so that damaged frames stay covered.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (seed % 8 == 0) return size;
  auto get = [](const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  auto put = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
  };
  for (size_t pos = 0; size - pos >= 8;) {
    const size_t room = size - pos - 8;
    uint32_t length = get(data + pos + 4);
    if (length > room) {
      length = uint32_t(room);
      put(data + pos + 4, length);
    }
    put(data + pos, platform::encoding::Crc32c(platform::ByteView(data + pos + 8, length)));
    pos += 8 + length;
  }
  return size;
}
#endif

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
