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

template <class T>
Result<T> RetryDatastore::Run(const std::function<Result<T>()>& op) {
  auto r = op();
  if (r || !opts_.TempErrFunc || !opts_.TempErrFunc(r.error())) return r;
  for (int n = 1; n <= opts_.Retries; ++n) {
    std::this_thread::sleep_for(n * opts_.Delay);
    r = op();
    if (r || !opts_.TempErrFunc(r.error())) return r;
  }
  return std::unexpected(
      Error::Wrap(r.error(), "ran out of retries trying to get past temporary error"));
}

Result<Bytes> RetryDatastore::Get(const Key& k) {
  return Run<Bytes>([&] { return child_->Get(k); });
}
Result<SharedBytes> RetryDatastore::GetShared(const Key& k) {
  return Run<SharedBytes>([&] { return child_->GetShared(k); });
}
// It does not wait, so it is not retried: a caller that meets an error asks GetShared, which is.
Result<SharedBytes> RetryDatastore::GetSharedCached(const Key& k) {
  return child_->GetSharedCached(k);
}
// Like GetSharedCached, never retried: it does not wait, and the caller's GetShared retries.
Result<ValueFile> RetryDatastore::OpenCachedFile(const Key& k) { return child_->OpenCachedFile(k); }

Result<uint64_t> RetryDatastore::GetCachedInto(const Key& k, Pieces into) {
  return child_->GetCachedInto(k, into);
}
Result<bool> RetryDatastore::Has(const Key& k) {
  return Run<bool>([&] { return child_->Has(k); });
}
Result<int64_t> RetryDatastore::GetSize(const Key& k) {
  return Run<int64_t>([&] { return child_->GetSize(k); });
}
Result<void> RetryDatastore::Put(const Key& k, ByteView value) {
  return Run<void>([&] { return child_->Put(k, value); });
}
Result<void> RetryDatastore::Sync(const Key& prefix) {
  return Run<void>([&] { return child_->Sync(prefix); });
}
Result<uint64_t> RetryDatastore::DiskUsage() {
  return Run<uint64_t>([&] { return child_->DiskUsage(); });
}

}  // namespace platform::datastore
