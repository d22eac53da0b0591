#include "framework/store/gaskv/store.h"

namespace framework::store::gaskv {
namespace {

// Charges for each entry it stands on: the value's length and a flat step cost, once when
// created on an entry and once at each step away from one.
class GasIterator final : public types::Iterator {
 public:
  GasIterator(std::unique_ptr<types::Iterator> parent, std::shared_ptr<types::GasMeter> meter,
              types::GasConfig config)
      : parent_(std::move(parent)), meter_(std::move(meter)), config_(config) {
    if (parent_->Valid()) ConsumeSeekGas();
  }

  ByteView Start() const override { return parent_->Start(); }
  ByteView End() const override { return parent_->End(); }
  bool Valid() const override { return parent_->Valid(); }
  void Next() override {
    if (Valid()) ConsumeSeekGas();
    parent_->Next();
  }
  ByteView Key() const override { return parent_->Key(); }
  ByteView Value() const override { return parent_->Value(); }
  platform::Result<void> Error() const override { return parent_->Error(); }
  void Close() override { parent_->Close(); }

 private:
  void ConsumeSeekGas() {
    meter_->ConsumeGas(config_.ReadCostPerByte * static_cast<types::Gas>(parent_->Value().size()),
                       types::GasValuePerByteDesc);
    meter_->ConsumeGas(config_.IterNextCostFlat, types::GasIterNextCostFlatDesc);
  }

  std::unique_ptr<types::Iterator> parent_;
  std::shared_ptr<types::GasMeter> meter_;
  types::GasConfig config_;
};

}  // namespace

Store::Store(std::shared_ptr<types::KVStore> parent, std::shared_ptr<types::GasMeter> meter,
             types::GasConfig config)
    : parent_(std::move(parent)), meter_(std::move(meter)), config_(config) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent, std::shared_ptr<types::GasMeter> meter,
                                types::GasConfig config) {
  return std::make_shared<Store>(std::move(parent), std::move(meter), config);
}

std::optional<Bytes> Store::Get(ByteView key) {
  meter_->ConsumeGas(config_.ReadCostFlat, types::GasReadCostFlatDesc);
  std::optional<Bytes> value = parent_->Get(key);
  types::Gas len = value ? value->size() : 0;
  meter_->ConsumeGas(config_.ReadCostPerByte * len, types::GasReadPerByteDesc);
  return value;
}

bool Store::Has(ByteView key) {
  meter_->ConsumeGas(config_.HasCost, types::GasHasDesc);
  return parent_->Has(key);
}

void Store::Set(ByteView key, ByteView value) {
  meter_->ConsumeGas(config_.WriteCostFlat, types::GasWriteCostFlatDesc);
  meter_->ConsumeGas(config_.WriteCostPerByte * static_cast<types::Gas>(value.size()), types::GasWritePerByteDesc);
  parent_->Set(key, value);
}

void Store::Delete(ByteView key) {
  meter_->ConsumeGas(config_.DeleteCost, types::GasDeleteDesc);
  parent_->Delete(key);
}

std::unique_ptr<types::Iterator> Store::Wrap(std::unique_ptr<types::Iterator> it) {
  return std::make_unique<GasIterator>(std::move(it), meter_, config_);
}

std::unique_ptr<types::Iterator> Store::Iterator(ByteView start, ByteView end) {
  return Wrap(parent_->Iterator(start, end));
}

std::unique_ptr<types::Iterator> Store::ReverseIterator(ByteView start, ByteView end) {
  return Wrap(parent_->ReverseIterator(start, end));
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() {
  throw platform::Panic("cannot CacheWrap a GasKVStore");
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter, types::TraceContext) {
  throw platform::Panic("cannot CacheWrapWithTrace a GasKVStore");
}

}  // namespace framework::store::gaskv
