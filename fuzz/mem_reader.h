// A record reader over fixed bytes, for the length-prefixed frame reader of the peer layer
// (engine/p2p/conn/framing.h) in fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/p2p/conn/net_conn.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace fuzz {

struct MemReader {
  platform::ByteView data;
  size_t pos = 0;
  platform::Result<void> ReadFull(uint8_t* buf, size_t n) {
    if (pos == data.size()) return platform::Err(engine::p2p::conn::ErrEOF());
    if (data.size() - pos < n) return platform::Err(engine::p2p::conn::ErrUnexpectedEOF());
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return {};
  }
};

}  // namespace fuzz
