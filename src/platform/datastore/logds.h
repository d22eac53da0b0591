// The logging wrapper: passes every operation to the datastore it wraps and writes one debug
// line per operation, "<name>: <Operation> <key>", so the traffic of one store can be followed
// in the node's log. The name is "LogDatastore" when none is given. Thread-safe as the wrapped
// store is.
#pragma once

#include <memory>
#include <string>

#include "platform/datastore/datastore.h"
#include "platform/log/logger.h"

namespace platform::datastore {

class LogDatastore final : public Datastore {
 public:
  LogDatastore(std::shared_ptr<Datastore> child, std::string name, log::Logger logger);

  const std::string& Name() const { return name_; }

  Result<Bytes> Get(const Key& k) override;
  Result<SharedBytes> GetShared(const Key& k) override;
  Result<SharedBytes> GetSharedCached(const Key& k) override;
  Result<uint64_t> GetCachedInto(const Key& k, Pieces into) override;
  Result<ValueFile> OpenCachedFile(const Key& k) override;
  Result<bool> Has(const Key& k) override;
  Result<int64_t> GetSize(const Key& k) override;
  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  Result<void> Put(const Key& k, ByteView value) override;
  Result<void> Delete(const Key& k) override;
  Result<void> Sync(const Key& prefix) override;
  Result<void> Close() override;
  Result<std::unique_ptr<datastore::Batch>> Batch() override;
  Result<void> Check() override;
  Result<void> Scrub() override;
  Result<void> CollectGarbage() override;
  Result<uint64_t> DiskUsage() override;

 private:
  void Note(std::string_view op, const std::string& key = "") const;

  std::shared_ptr<Datastore> child_;
  std::string name_;
  log::Logger logger_;
};

}  // namespace platform::datastore
