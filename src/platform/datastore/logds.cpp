#include "platform/datastore/logds.h"

#include <fmt/format.h>

namespace platform::datastore {

namespace {

class LogBatch final : public Batch {
 public:
  LogBatch(std::unique_ptr<Batch> b, const LogDatastore& ds, log::Logger logger)
      : b_(std::move(b)), name_(ds.Name()), logger_(std::move(logger)) {}
  Result<void> Put(const Key& k, ByteView value) override {
    logger_.Debug(fmt::format("{}: BatchPut {}", name_, k.String()));
    return b_->Put(k, value);
  }
  Result<void> Delete(const Key& k) override {
    logger_.Debug(fmt::format("{}: BatchDelete {}", name_, k.String()));
    return b_->Delete(k);
  }
  Result<void> Commit() override {
    logger_.Debug(fmt::format("{}: BatchCommit", name_));
    return b_->Commit();
  }

 private:
  std::unique_ptr<Batch> b_;
  std::string name_;
  log::Logger logger_;
};

}  // namespace

LogDatastore::LogDatastore(std::shared_ptr<Datastore> child, std::string name,
                           log::Logger logger)
    : child_(std::move(child)),
      name_(name.empty() ? "LogDatastore" : std::move(name)),
      logger_(std::move(logger)) {}

void LogDatastore::Note(std::string_view op, const std::string& key) const {
  if (!logger_.Enabled(log::Level::kDebug)) return;
  if (key.empty()) {
    logger_.Debug(fmt::format("{}: {}", name_, op));
  } else {
    logger_.Debug(fmt::format("{}: {} {}", name_, op, key));
  }
}

Result<Bytes> LogDatastore::Get(const Key& k) {
  Note("Get", k.String());
  return child_->Get(k);
}
Result<SharedBytes> LogDatastore::GetShared(const Key& k) {
  Note("Get", k.String());
  return child_->GetShared(k);
}
Result<SharedBytes> LogDatastore::GetSharedCached(const Key& k) {
  Note("GetCached", k.String());
  return child_->GetSharedCached(k);
}
Result<ValueFile> LogDatastore::OpenCachedFile(const Key& k) {
  Note("OpenCachedFile", k.String());
  return child_->OpenCachedFile(k);
}

Result<uint64_t> LogDatastore::GetCachedInto(const Key& k, Pieces into) {
  Note("GetCachedInto", k.String());
  return child_->GetCachedInto(k, into);
}
Result<bool> LogDatastore::Has(const Key& k) {
  Note("Has", k.String());
  return child_->Has(k);
}
Result<int64_t> LogDatastore::GetSize(const Key& k) {
  Note("GetSize", k.String());
  return child_->GetSize(k);
}
Result<std::unique_ptr<Results>> LogDatastore::Query(const datastore::Query& q) {
  Note("Query", q.Prefix);
  return child_->Query(q);
}
Result<void> LogDatastore::Put(const Key& k, ByteView value) {
  Note("Put", k.String());
  return child_->Put(k, value);
}
Result<void> LogDatastore::Delete(const Key& k) {
  Note("Delete", k.String());
  return child_->Delete(k);
}
Result<void> LogDatastore::Sync(const Key& prefix) {
  Note("Sync", prefix.String());
  return child_->Sync(prefix);
}
Result<void> LogDatastore::Close() {
  Note("Close");
  return child_->Close();
}
Result<std::unique_ptr<Batch>> LogDatastore::Batch() {
  Note("Batch");
  auto b = child_->Batch();
  if (!b) return b;
  return std::unique_ptr<datastore::Batch>(
      std::make_unique<LogBatch>(std::move(*b), *this, logger_));
}
Result<void> LogDatastore::Check() {
  Note("Check");
  return child_->Check();
}
Result<void> LogDatastore::Scrub() {
  Note("Scrub");
  return child_->Scrub();
}
Result<void> LogDatastore::CollectGarbage() {
  Note("CollectGarbage");
  return child_->CollectGarbage();
}
Result<uint64_t> LogDatastore::DiskUsage() {
  Note("DiskUsage");
  return child_->DiskUsage();
}

}  // namespace platform::datastore
