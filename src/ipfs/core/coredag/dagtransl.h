// The table of DAG input parsers: by input encoding ("json", "raw", "cbor", "zlib", ...) and
// format ("cbor", "protobuf", "git", ...), a parser that turns input bytes into the nodes to
// store, the first being the root. Filled at start (before any node is built) and only read
// afterwards, so it is not locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ipld/node.h"

namespace ipfs::core::coredag {

// The hash type a parser is asked for when the caller named none.
inline constexpr uint64_t kHashTypeNotGiven = UINT64_MAX;
// The hash length a parser is asked for when the caller named none.
inline constexpr int kHashLengthNotGiven = -1;

using DagParser = std::function<platform::Result<std::vector<std::shared_ptr<platform::ipld::Node>>>(
    platform::ByteView input, uint64_t mhType, int mhLen)>;

class InputEncParsers {
 public:
  // Sets the parser of (input encoding, format), creating the encoding's entry when missing.
  void AddParser(const std::string& ienc, const std::string& format, DagParser p);
  // True when some parser is registered for the input encoding.
  bool HasEncoding(const std::string& ienc) const { return parsers_.count(ienc) != 0; }
  // The parser, or null.
  const DagParser* Find(const std::string& ienc, const std::string& format) const;

 private:
  std::map<std::string, std::map<std::string, DagParser>> parsers_;
};

// The node's default table.
InputEncParsers& DefaultInputEncParsers();

}  // namespace ipfs::core::coredag
