// The in-process emitter/response pair, the one-value wrapper `Single`, the operations that
// move values between emitters and responses, and `MaybeError`, which reads one streamed value
// or error.
//
// A channel pair joins one producer thread and one consumer thread. Emit, SetLength and the
// closes are serialised by the pair's lock; Emit keeps the lock while it waits for the consumer
// to take the value, so a close from another thread waits until the value is taken or the
// request's context ends. The consumer side takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "platform/concurrency/chan.h"

namespace ipfs::cmds {

// A stream of values emitted as one value: the emitter sends its values one by one.
using ValueStream = platform::concurrency::Chan<Value>;

// The only value of its output: emitters close after sending it, responses unwrap it.
struct Single {
  Value value;
  static constexpr std::string_view kTypeName = "cmds.Single";
  std::string String() const { return "Single{" + value.Text() + "}"; }
};

// Emits `v` wrapped in Single.
Result<void> EmitOnce(ResponseEmitter& re, Value v);
// Emits every value received until the channel is closed; does not close the emitter.
Result<void> EmitChan(ResponseEmitter& re, const ValueStream& ch);
// Forwards a whole response into an emitter and closes it with the response's end.
Result<void> Copy(ResponseEmitter& re, Response& res);

struct ChanPair {
  std::shared_ptr<ResponseEmitter> emitter;
  std::shared_ptr<Response> response;
};
// A new pair for `req` (which must outlive it).
ChanPair NewChanResponsePair(std::shared_ptr<Request> req);

// One streamed element: a value of the expected type or an Error record.
class MaybeError {
 public:
  explicit MaybeError(ValueType type = {}) : type_(std::move(type)) {}
  // Decodes one JSON value.
  Result<void> UnmarshalJSON(std::string_view text);
  // The value, or the decoded Error as the error (with its class).
  Result<Value> Get() const;
  bool IsError() const { return is_error_; }

 private:
  ValueType type_;
  Value value_;
  cmds::Error error_;
  bool is_error_ = false;
};

}  // namespace ipfs::cmds
