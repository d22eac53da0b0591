#include "platform/unixfs/data.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/encoding/varint.h"
#include "platform/proto/wire.h"

namespace platform::unixfs {
namespace {

constexpr std::string_view kNames[] = {"Raw", "Directory", "File", "Metadata", "Symlink",
                                       "HAMTShard"};

const char kMissingType[] = "proto: required field \"Type\" not set";

}  // namespace

std::string DataTypeName(DataType t) {
  auto v = static_cast<int32_t>(t);
  if (v >= 0 && v < 6) return std::string(kNames[v]);
  return std::to_string(v);
}

std::string DataTypeToJSON(DataType t) { return std::to_string(static_cast<int32_t>(t)); }

Result<DataType> DataTypeFromJSON(std::string_view json) {
  auto bad = [&] {
    return Err(fmt::format("invalid value for enum type Data_DataType: {}", json));
  };
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    std::string_view name = json.substr(1, json.size() - 2);
    for (int32_t i = 0; i < 6; ++i) {
      if (kNames[i] == name) return static_cast<DataType>(i);
    }
    return bad();
  }
  int32_t v = 0;
  auto [p, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
  if (ec != std::errc() || p != json.data() + json.size()) return bad();
  return static_cast<DataType>(v);
}

Result<Bytes> Data::Marshal() const {
  if (!Type) return Err(kMissingType);
  Bytes out;
  out.push_back(0x08);
  encoding::PutUvarint(out, static_cast<uint64_t>(static_cast<int64_t>(*Type)));
  if (DataField) {
    out.push_back(0x12);
    encoding::PutUvarint(out, DataField->size());
    Append(out, *DataField);
  }
  if (Filesize) {
    out.push_back(0x18);
    encoding::PutUvarint(out, *Filesize);
  }
  for (uint64_t b : Blocksizes) {
    out.push_back(0x20);
    encoding::PutUvarint(out, b);
  }
  if (HashType) {
    out.push_back(0x28);
    encoding::PutUvarint(out, *HashType);
  }
  if (Fanout) {
    out.push_back(0x30);
    encoding::PutUvarint(out, *Fanout);
  }
  Append(out, XXX_unrecognized);
  return out;
}

namespace {

// The decoder behind both forms: with `view` set, the Data field is pointed at instead of
// copied.
Result<Data> UnmarshalRecord(ByteView in, std::optional<ByteView>* view) {
  Data d;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t start = pos;
    auto key = proto::ReadVarint(in, pos);
    if (!key) return std::unexpected(key.error());
    uint64_t field = *key >> 3;
    int wire = static_cast<int>(*key & 7);
    if (field == 0) return Err("proto: Data: illegal tag 0");
    auto varint = [&]() -> Result<uint64_t> {
      if (wire != 0) return Err(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
      return proto::ReadVarint(in, pos);
    };
    switch (field) {
      case 1: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        d.Type = static_cast<DataType>(static_cast<int32_t>(*v));
        continue;
      }
      case 2: {
        if (wire != 2) return Err(fmt::format("proto: wrong wireType = {} for field Data", wire));
        auto len = proto::ReadVarint(in, pos);
        if (!len) return std::unexpected(len.error());
        if (*len > in.size() - pos) return std::unexpected(proto::ErrUnexpectedEOF());
        if (view) {
          *view = in.subspan(pos, *len);
        } else {
          d.DataField = Bytes(in.begin() + static_cast<ptrdiff_t>(pos),
                              in.begin() + static_cast<ptrdiff_t>(pos + *len));
        }
        pos += *len;
        continue;
      }
      case 3:
      case 5:
      case 6: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        (field == 3 ? d.Filesize : field == 5 ? d.HashType : d.Fanout) = *v;
        continue;
      }
      case 4: {
        if (wire == 2) {  // packed
          auto len = proto::ReadVarint(in, pos);
          if (!len) return std::unexpected(len.error());
          if (*len > in.size() - pos) return std::unexpected(proto::ErrUnexpectedEOF());
          ByteView packed = in.subspan(pos, *len);
          pos += *len;
          for (size_t p = 0; p < packed.size();) {
            auto v = proto::ReadVarint(packed, p);
            if (!v) return std::unexpected(v.error());
            d.Blocksizes.push_back(*v);
          }
          continue;
        }
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        d.Blocksizes.push_back(*v);
        continue;
      }
      default: {
        auto n = proto::SkipField(in.subspan(start));
        if (!n) return std::unexpected(n.error());
        if (*n > in.size() - start) return std::unexpected(proto::ErrUnexpectedEOF());
        d.XXX_unrecognized.insert(d.XXX_unrecognized.end(),
                                  in.begin() + static_cast<ptrdiff_t>(start),
                                  in.begin() + static_cast<ptrdiff_t>(start + *n));
        pos = start + *n;
      }
    }
  }
  if (!d.Type) return Err(kMissingType);
  return d;
}

}  // namespace

Result<Data> Data::Unmarshal(ByteView in) { return UnmarshalRecord(in, nullptr); }

Result<Data> Data::UnmarshalDataView(ByteView in, std::optional<ByteView>& data) {
  data.reset();
  return UnmarshalRecord(in, &data);
}

Bytes FolderPBData() {
  Data d;
  d.Type = DataType::Directory;
  return d.Marshal().value();
}

}  // namespace platform::unixfs
