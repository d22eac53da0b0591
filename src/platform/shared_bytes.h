// Immutable byte strings shared by reference. A block read from disk is decoded into a node, the
// node's byte field and the file bytes inside it; each of those is a slice of the one buffer the
// block was read into, so reading a file touches its bytes once instead of copying them at every
// layer. Copies and slices share the buffer, which lives as long as any of them; nothing writes
// to it once it is shared, so a SharedBytes may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/bytes.h"

namespace platform {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes `b` without copying its bytes.
  explicit SharedBytes(Bytes b) {
    auto owner = std::make_shared<const Bytes>(std::move(b));
    n_ = owner->size();
    p_ = std::shared_ptr<const uint8_t>(owner, owner->data());
  }
  // Bytes that `owner` keeps alive; `v` lies inside what it owns.
  SharedBytes(std::shared_ptr<const void> owner, ByteView v)
      : p_(std::move(owner), v.data()), n_(v.size()) {}

  static SharedBytes Copy(ByteView v) { return SharedBytes(Bytes(v.begin(), v.end())); }

  // A buffer of `n` bytes that the caller fills through `Writable()` before handing it on. Its
  // bytes are left uninitialised: a reader that fills them all at once pays no zero fill.
  class Builder {
   public:
    explicit Builder(size_t n) : buf_(std::make_shared_for_overwrite<uint8_t[]>(n)), n_(n) {}
    uint8_t* Writable() { return buf_.get(); }
    size_t Capacity() const { return n_; }
    // The first `n` bytes (at most the capacity), as written; the builder is spent.
    SharedBytes Finish(size_t n) && {
      const uint8_t* p = buf_.get();
      return SharedBytes(std::shared_ptr<const void>(std::move(buf_)),
                         ByteView(p, n < n_ ? n : n_));
    }

   private:
    std::shared_ptr<uint8_t[]> buf_;
    size_t n_;
  };

  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  ByteView View() const { return ByteView(p_.get(), n_); }
  operator ByteView() const { return View(); }  // NOLINT: a view of the bytes, as Bytes gives

  // `n` bytes from `off`, sharing the buffer; both are clamped to the bytes held.
  SharedBytes Slice(size_t off, size_t n) const {
    if (off > n_) off = n_;
    if (n > n_ - off) n = n_ - off;
    SharedBytes s;
    s.p_ = std::shared_ptr<const uint8_t>(p_, p_.get() + off);
    s.n_ = n;
    return s;
  }
  // A view of `v`, which must lie inside these bytes, sharing the buffer.
  SharedBytes SliceOf(ByteView v) const {
    if (v.empty()) return SharedBytes();
    return Slice(static_cast<size_t>(v.data() - p_.get()), v.size());
  }

  Bytes ToBytes() const { return Bytes(p_.get(), p_.get() + n_); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.data(), b.data(), a.n_) == 0);
  }

 private:
  std::shared_ptr<const uint8_t> p_;
  size_t n_ = 0;
};

}  // namespace platform
