// The contracts between a command and whoever runs it: the environment, the emitter a command
// writes its output into, the response a consumer reads it from, the executor that runs a
// request, the operation types of a command record and the encoder types.
//
// An emitter belongs to one producer and a response to one consumer; which operations may
// overlap is stated by each implementation. An encoder belongs to one writer and is called from
// one thread at a time.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipfs/cmds/error.h"
#include "ipfs/cmds/io.h"
#include "ipfs/cmds/value.h"
#include "platform/http/body_reader.h"

namespace ipfs::cmds {

struct Request;

// Handed unchanged to every PreRun and Run; in the node it is the node's command context.
using Environment = std::any;

// The kind of emitter a post-run stage is written for; the console emitter's kind is "cli".
using PostRunType = std::string;
inline constexpr std::string_view CLI = "cli";

class ResponseEmitter {
 public:
  virtual ~ResponseEmitter() = default;
  // Ends the output with success.
  Result<void> Close() { return CloseWithError(std::nullopt); }
  // Ends the output; no error means success.
  virtual Result<void> CloseWithError(std::optional<platform::Error> err) = 0;
  // Sends one value to the consumer.
  virtual Result<void> Emit(Value v) = 0;
  // Announces the total length of the output before the first value.
  virtual void SetLength(uint64_t length) = 0;
  // The emitter's kind, for emitters that have post-run stages written for them.
  virtual std::optional<PostRunType> Type() const { return std::nullopt; }
};

class Response {
 public:
  virtual ~Response() = default;
  // The error the output ended with, once it has ended; none before and after success.
  virtual std::optional<cmds::Error> Error() = 0;
  virtual uint64_t Length() = 0;
  // The next value; the end of the stream is the error ErrEOF().
  virtual Result<Value> Next() = 0;
  virtual const cmds::Request& Request() const = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<void> Execute(cmds::Request& req, ResponseEmitter& re,
                               const Environment& env) = 0;
};

using PreRunFunc = std::function<Result<void>(Request&, const Environment&)>;
using Function = std::function<Result<void>(Request&, ResponseEmitter&, const Environment&)>;
using PostRunFunc = std::function<Result<void>(Response&, ResponseEmitter&)>;
using PostRunMap = std::map<PostRunType, PostRunFunc>;

using EncodingType = std::string;
inline constexpr std::string_view JSON = "json";
inline constexpr std::string_view XML = "xml";
inline constexpr std::string_view Text = "text";
inline constexpr std::string_view TextNewline = "textnl";

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Writes one value.
  virtual Result<void> Encode(const Value& v) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Reads the next value as `type`; ErrEOF() at the clean end of the input.
  virtual Result<Value> Decode(const ValueType& type) = 0;
};

// Makes an encoder for one request and one writer; the writer outlives the encoder.
using EncoderFunc = std::function<std::unique_ptr<Encoder>(const Request&, Writer&)>;
using EncoderMap = std::map<EncodingType, EncoderFunc>;
// Makes a decoder over a byte source that outlives it.
using DecoderFunc = std::function<std::unique_ptr<Decoder>(platform::http::BodyReader&)>;

}  // namespace ipfs::cmds
