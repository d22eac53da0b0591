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

class RetryDatastore final : public Datastore {
 public:
  RetryDatastore(std::shared_ptr<Datastore> child, RetryOptions opts)
      : child_(std::move(child)), opts_(std::move(opts)) {}

  Result<Bytes> Get(const Key& k) override;
  Result<SharedBytes> GetShared(const Key& k) override;
  Result<SharedBytes> GetSharedCached(const Key& k) override;
  Result<uint64_t> GetCachedInto(const Key& k, Pieces into) override;
  Result<ValueFile> OpenCachedFile(const Key& k) override;
  Result<bool> Has(const Key& k) override;
  Result<int64_t> GetSize(const Key& k) override;
  Result<void> Put(const Key& k, ByteView value) override;
  Result<void> Sync(const Key& prefix) override;
  Result<uint64_t> DiskUsage() override;

  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override {
    return child_->Query(q);
  }
  Result<void> Delete(const Key& k) override { return child_->Delete(k); }
  Result<void> Close() override { return child_->Close(); }
  Result<std::unique_ptr<datastore::Batch>> Batch() override { return child_->Batch(); }
  Result<void> Check() override { return child_->Check(); }
  Result<void> Scrub() override { return child_->Scrub(); }
  Result<void> CollectGarbage() override { return child_->CollectGarbage(); }

 private:
  template <class T>
  Result<T> Run(const std::function<Result<T>()>& op);

  std::shared_ptr<Datastore> child_;
  RetryOptions opts_;
};

}  // namespace platform::datastore
