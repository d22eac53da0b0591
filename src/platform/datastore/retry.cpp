#include "platform/datastore/retry.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace platform::datastore {

namespace {
constexpr std::string_view kPathCodespace = "os-path";
}  // namespace

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(kPathCodespace), static_cast<uint32_t>(err),
               fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool IsTooManyFDError(const Error& e) {
  return e.Is(Error(std::string(kPathCodespace), static_cast<uint32_t>(EMFILE), ""));
}

bool RetryDatastore::Again(ForwardedOp op, int tries, Error& error) {
  switch (op) {
    // A read from memory does not wait, so it is not retried: a caller that meets an error asks
    // GetShared, which is. Delete, queries, batches and the whole-store checks are never retried.
    case ForwardedOp::kGet:
    case ForwardedOp::kHas:
    case ForwardedOp::kGetSize:
    case ForwardedOp::kPut:
    case ForwardedOp::kSync:
    case ForwardedOp::kDiskUsage:
      break;
    default:
      return false;
  }
  if (!opts_.TempErrFunc || !opts_.TempErrFunc(error)) return false;
  if (tries > opts_.Retries) {
    error = Error::Wrap(error, "ran out of retries trying to get past temporary error");
    return false;
  }
  // Retry n waits n × Delay.
  std::this_thread::sleep_for(tries * opts_.Delay);
  return true;
}

}  // namespace platform::datastore
