#include "platform/kv/prefix_db.h"

#include <utility>

namespace platform::kv {

namespace {

class PrefixIterator final : public Iterator {
 public:
  PrefixIterator(std::unique_ptr<Iterator> inner, size_t prefix_len, ByteView start,
                 ByteView end)
      : inner_(std::move(inner)), prefix_len_(prefix_len), start_(start.begin(), start.end()),
        end_(end.begin(), end.end()) {}
  ~PrefixIterator() override { Close(); }

  ByteView Start() const override { return start_; }
  ByteView End() const override { return end_; }
  bool Valid() const override { return inner_ && inner_->Valid(); }
  void Next() override {
    CheckValid();
    inner_->Next();
  }
  ByteView Key() const override {
    CheckValid();
    return inner_->Key().subspan(prefix_len_);
  }
  ByteView Value() const override {
    CheckValid();
    return inner_->Value();
  }
  Result<void> Error() const override {
    if (!inner_) return {};
    return inner_->Error();
  }
  void Close() override {
    if (inner_) inner_->Close();
    inner_.reset();
  }

 private:
  void CheckValid() const {
    if (!Valid()) throw Panic("iterator is invalid");
  }

  std::unique_ptr<Iterator> inner_;
  size_t prefix_len_;
  Bytes start_;
  Bytes end_;
};

class PrefixBatch final : public Batch {
 public:
  PrefixBatch(std::unique_ptr<Batch> inner, ByteView prefix)
      : inner_(std::move(inner)), prefix_(prefix.begin(), prefix.end()) {}

  Result<void> Set(ByteView key, ByteView value) override {
    return inner_->Set(Full(key), value);
  }
  Result<void> Delete(ByteView key) override { return inner_->Delete(Full(key)); }
  Result<void> Write() override { return inner_->Write(); }
  Result<void> WriteSync() override { return inner_->WriteSync(); }
  void Close() override { inner_->Close(); }

 private:
  Bytes Full(ByteView key) const {
    Bytes k = prefix_;
    Append(k, key);
    return k;
  }
  std::unique_ptr<Batch> inner_;
  Bytes prefix_;
};

}  // namespace

PrefixDB::PrefixDB(std::shared_ptr<DB> db, ByteView prefix)
    : db_(std::move(db)), prefix_(prefix.begin(), prefix.end()) {}

std::shared_ptr<PrefixDB> NewPrefixDB(std::shared_ptr<DB> db, ByteView prefix) {
  return std::make_shared<PrefixDB>(std::move(db), prefix);
}

Bytes PrefixDB::Full(ByteView key) const {
  Bytes k;
  k.reserve(prefix_.size() + key.size());
  Append(k, prefix_);
  Append(k, key);
  return k;
}

Result<std::optional<Bytes>> PrefixDB::Get(ByteView key) { return db_->Get(Full(key)); }
Result<bool> PrefixDB::Has(ByteView key) { return db_->Has(Full(key)); }
Result<void> PrefixDB::Set(ByteView key, ByteView value) { return db_->Set(Full(key), value); }
Result<void> PrefixDB::SetSync(ByteView key, ByteView value) {
  return db_->SetSync(Full(key), value);
}
Result<void> PrefixDB::Delete(ByteView key) { return db_->Delete(Full(key)); }
Result<void> PrefixDB::DeleteSync(ByteView key) { return db_->DeleteSync(Full(key)); }

Result<std::unique_ptr<kv::Iterator>> PrefixDB::NewIterator(ByteView start, ByteView end,
                                                            bool reverse) {
  if (!start.empty() && !end.empty() && Compare(start, end) >= 0) {
    // An empty range stays empty; mapping it would not, once the prefix is added to one side.
    return std::unique_ptr<kv::Iterator>(
        std::make_unique<PrefixIterator>(nullptr, prefix_.size(), start, end));
  }
  // The whole view is [prefix, PrefixEnd(prefix)); an empty prefix maps to the whole database.
  Bytes pstart = start.empty() ? prefix_ : Full(start);
  Bytes pend = end.empty() ? PrefixEnd(prefix_) : Full(end);
  auto it = reverse ? db_->ReverseIterator(pstart, pend) : db_->Iterator(pstart, pend);
  if (!it) return Err(it.error());
  return std::unique_ptr<kv::Iterator>(
      std::make_unique<PrefixIterator>(std::move(*it), prefix_.size(), start, end));
}

Result<std::unique_ptr<kv::Iterator>> PrefixDB::Iterator(ByteView start, ByteView end) {
  return NewIterator(start, end, false);
}

Result<std::unique_ptr<kv::Iterator>> PrefixDB::ReverseIterator(ByteView start, ByteView end) {
  return NewIterator(start, end, true);
}

std::unique_ptr<kv::Batch> PrefixDB::NewBatch() {
  return std::make_unique<PrefixBatch>(db_->NewBatch(), prefix_);
}

Result<void> PrefixDB::Close() { return {}; }

std::map<std::string, std::string> PrefixDB::Stats() {
  return db_->Stats();
}

Bytes PrefixEnd(ByteView prefix) {
  Bytes end(prefix.begin(), prefix.end());
  while (!end.empty()) {
    if (end.back() != 0xFF) {
      ++end.back();
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace platform::kv
