// An in-memory byte reader over a packet or datagram, and a growable byte buffer, the two
// halves every wire reader and writer of the transport works on. A reader never owns the bytes
// it reads; it belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"

namespace quic::utils {

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  size_t Len() const { return data_.size() - pos_; }
  size_t Pos() const { return pos_; }
  size_t Size() const { return data_.size(); }
  void Seek(size_t pos) { pos_ = pos < data_.size() ? pos : data_.size(); }
  Result<uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return Fail(ErrEOF());
    return data_[pos_++];
  }
  void UnreadByte() {
    if (pos_ > 0) --pos_;
  }
  // Fills `out` completely: EOF when nothing was left, unexpected EOF when some was (the bytes
  // left are consumed then).
  Result<void> ReadFull(uint8_t* out, size_t n) {
    if (n == 0) return {};
    if (Len() == 0) return Fail(ErrEOF());
    if (Len() < n) {
      pos_ = data_.size();
      return Fail(ErrUnexpectedEOF());
    }
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  // A view of the next n bytes, consumed; EOF when fewer remain (nothing is consumed then).
  Result<ByteView> Take(size_t n) {
    if (Len() < n) return Fail(ErrEOF());
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  ByteView Rest() const { return data_.subspan(pos_); }
  ByteView Data() const { return data_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace quic::utils
