// The light half of the field-table codec: what a record's header needs to declare its fields
// and the operations every record offers. The codec itself (message.h) is included only by the
// .cpp files that define those operations, through ZULN_PROTO_RECORD_DEFINE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/proto/wire.h"

namespace platform::proto {

// One field of a record: its number, schema name (text form), member name (decoder error texts)
// and protobuf JSON name. `Ptr` points at the member that holds it.
template <auto Ptr>
struct Field {
  int32_t number;
  std::string_view name;
  std::string_view member;
  std::string_view json;
};

}  // namespace platform::proto

// Declares, inside a record, the operations every record has:
//   Size: bytes of the encoding. Marshal: the encoding in a new buffer of exactly Size bytes
//   (fails only on a time outside 0001-01-01 to 9999-12-31). MarshalTo: the encoding in the
//   first Size bytes of `buf`. MarshalToSizedBuffer: the encoding in the last bytes of buf[0,len),
//   written from the end; returns the count. Unmarshal: decodes one message body into the record
//   without clearing it first; on error the record is partly filled. Equal: members in order,
//   then the unrecognised bytes. Reset: every member to its zero value. String: the compact
//   one-line text form. DiscardUnknown: drops unrecognised bytes here and in nested records.
#define ZULN_PROTO_RECORD_METHODS(T)                                                 \
  std::size_t Size() const;                                                          \
  ::platform::Result<::platform::Bytes> Marshal() const;                             \
  ::platform::Result<std::size_t> MarshalTo(std::uint8_t* buf) const;                \
  ::platform::Result<std::size_t> MarshalToSizedBuffer(std::uint8_t* buf,           \
                                                       std::size_t len) const;       \
  ::platform::Result<void> Unmarshal(::platform::ByteView in);                       \
  bool Equal(const T& other) const;                                                  \
  void Reset();                                                                      \
  std::string String() const;                                                        \
  void DiscardUnknown();

// Defines the operations declared by ZULN_PROTO_RECORD_METHODS; use in a .cpp that includes
// platform/proto/message.h.
#define ZULN_PROTO_RECORD_DEFINE(T)                                                       \
  std::size_t T::Size() const { return ::platform::proto::Size(*this); }                  \
  ::platform::Result<::platform::Bytes> T::Marshal() const {                              \
    return ::platform::proto::Marshal(*this);                                             \
  }                                                                                       \
  ::platform::Result<std::size_t> T::MarshalTo(std::uint8_t* buf) const {                \
    return ::platform::proto::MarshalToSizedBuffer(*this, buf, Size());                   \
  }                                                                                       \
  ::platform::Result<std::size_t> T::MarshalToSizedBuffer(std::uint8_t* buf,              \
                                                          std::size_t len) const {        \
    return ::platform::proto::MarshalToSizedBuffer(*this, buf, len);                      \
  }                                                                                       \
  ::platform::Result<void> T::Unmarshal(::platform::ByteView in) {                        \
    return ::platform::proto::Unmarshal(*this, in);                                       \
  }                                                                                       \
  bool T::Equal(const T& other) const { return ::platform::proto::Equal(*this, other); }  \
  void T::Reset() { *this = T{}; }                                                        \
  std::string T::String() const { return ::platform::proto::CompactText(*this); }        \
  void T::DiscardUnknown() { ::platform::proto::DiscardUnknown(*this); }
