// The node's DAG input parsers: user input (a JSON document or encoded bytes) turned into the
// nodes of a chosen format before they are stored. Every parser returns one node.
//
//   json     cbor, dag-cbor      JSON to canonical dag-cbor ({"/": "<cid>"} becomes a link)
//   json     protobuf, dag-pb    the JSON form of a dag-pb node ({"data": base64, "links": [...]})
//   raw      cbor, dag-cbor      dag-cbor bytes
//   raw      protobuf, dag-pb    dag-pb bytes
//   raw      raw                 a raw block
//   cbor     cbor, dag-cbor      dag-cbor bytes
//   protobuf protobuf, dag-pb    dag-pb bytes
//
// The hash code kHashTypeNotGiven means SHA2-256 and the length -1 the function's default.
// Parsers are pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "ipfs/core/coredag/dagtransl.h"

namespace ipfs::core::coreapi {

// Fills `table` with the parsers above (replacing earlier ones of the same pairs). Called once
// at start, before any parser is looked up.
void RegisterDefaultInputEncParsers(coredag::InputEncParsers& table);

// Runs the parser of (encoding, format): "no input parser for %q", "no parser for format %q
// using input type %q", or the parser's result.
platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>> ParseInputs(
    const coredag::InputEncParsers& table, const std::string& ienc, const std::string& format,
    platform::ByteView input, uint64_t mhType, int mhLen);

// The parsers themselves.
platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>> ParseJsonToCbor(
    platform::ByteView input, uint64_t mhType, int mhLen);
platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>> ParseRawCbor(
    platform::ByteView input, uint64_t mhType, int mhLen);
platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>> ParseJsonToPb(
    platform::ByteView input, uint64_t mhType, int mhLen);
platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>> ParseRawPb(
    platform::ByteView input, uint64_t mhType, int mhLen);
platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>> ParseRaw(
    platform::ByteView input, uint64_t mhType, int mhLen);

// The canonical dag-cbor encoding of one JSON value (links as tag 42). Map keys are written
// shortest first, then in byte order; a key given twice keeps its last value.
platform::Result<platform::Bytes> JsonToCbor(std::string_view json);

// The text of the first JSON value in `in` (leading white space skipped); what follows it is
// not looked at. The value itself is not checked.
std::string_view FirstJsonValue(std::string_view in);

}  // namespace ipfs::core::coreapi
