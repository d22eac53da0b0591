// The retrying datastore: passes every operation to the store it wraps and, when a read, a
// write, a size question, a sync or the disk-usage question fails with a temporary error (as
// the caller's check judges it), tries again: retry n (1 to Retries) waits n × Delay first. A
// success or a lasting error ends at once; after the last retry fails with a temporary error
// the result is "ran out of retries trying to get past temporary error: " followed by that
// error, which stays inside (Error::Is finds it). Delete, queries, batches and Close are never
// retried. Thread-safe as the wrapped store is; a retrying call blocks its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/datastore/datastore.h"
#include "platform/datastore/forwarding.h"

namespace platform::datastore {

// An error of a file-system call on a path: "<op> <path>: <system text>", with the system's
// error number as its code under the codespace "os-path".
Error PathError(std::string_view op, const std::string& path, int err);
// Whether `e` (or an error it wraps) is a path error of the system's too-many-open-files error
// (EMFILE).
bool IsTooManyFDError(const Error& e);

struct RetryOptions {
  std::function<bool(const Error&)> TempErrFunc = IsTooManyFDError;
  int Retries = 6;
  std::chrono::milliseconds Delay{200};
};

class RetryDatastore final : public ForwardingDatastore {
 public:
  RetryDatastore(std::shared_ptr<Datastore> child, RetryOptions opts)
      : ForwardingDatastore(std::move(child)), opts_(std::move(opts)) {}

 private:
  // Whether the call is retried after `error` (waiting first), or ends with it: a lasting
  // error as it is, a temporary one past the last retry wrapped.
  bool Again(ForwardedOp op, int tries, Error& error) override;

  RetryOptions opts_;
};

}  // namespace platform::datastore
