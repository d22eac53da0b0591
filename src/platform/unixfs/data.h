// The UnixFS data record: the protobuf message (proto2 "unixfs.pb.Data") that the byte field of
// every dag-pb node of a file, directory, symlink or directory shard holds. Scalars carry
// presence: a present zero is written, an absent field is not, and a present empty Data is
// written as 12 00, because these bytes decide the CIDs of imported content. Unrecognised
// fields are kept in order and written back after field 6. Values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::unixfs {

// Data_DataType: the kind of node.
enum class DataType : int32_t {
  Raw = 0,
  Directory = 1,
  File = 2,
  Metadata = 3,
  Symlink = 4,
  HAMTShard = 5,
};

// "Raw", "Directory", ...; the decimal number for a value outside the table.
std::string DataTypeName(DataType t);
// The JSON form: the number.
std::string DataTypeToJSON(DataType t);
// Reads a JSON value: a number, or a name in double quotes. Anything else, or a name outside the
// table, is "invalid value for enum type Data_DataType: %s".
Result<DataType> DataTypeFromJSON(std::string_view json);

struct Data {
  std::optional<DataType> Type;  // required
  std::optional<Bytes> DataField;
  std::optional<uint64_t> Filesize;
  std::vector<uint64_t> Blocksizes;
  std::optional<uint64_t> HashType;
  std::optional<uint64_t> Fanout;
  Bytes XXX_unrecognized;

  // The encoding; a record without Type is refused with
  // "proto: required field \"Type\" not set".
  Result<Bytes> Marshal() const;
  // Decodes a record into a new value. A record without field 1 is refused as Marshal refuses
  // it; malformed protobuf gives the protobuf decoder's error. Blocksizes are accepted packed
  // and unpacked.
  static Result<Data> Unmarshal(ByteView in);
  // Unmarshal without copying the Data field: the record comes back with DataField unset and
  // `data` is set to the field's bytes inside `in` (left empty when the record has none). Same
  // checks and errors as Unmarshal; for readers that only look at the bytes while `in` lives.
  static Result<Data> UnmarshalDataView(ByteView in, std::optional<ByteView>& data);

  friend bool operator==(const Data&, const Data&) = default;
};

// The record of an empty directory: only Type = Directory, the two bytes 08 01.
Bytes FolderPBData();

}  // namespace platform::unixfs
