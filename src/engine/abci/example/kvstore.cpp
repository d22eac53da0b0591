#include "engine/abci/example/kvstore.h"

#include <fmt/format.h>

#include "engine/abci/example/counter.h"

namespace engine::abci::example {

using platform::concurrency::ScopedLock;

types::ResponseInfo KVStoreApplication::Info(const types::RequestInfo&) {
  ScopedLock l(mu_);
  types::ResponseInfo res;
  res.Data = fmt::format("{{\"size\":{}}}", state_.size());
  res.LastBlockHeight = height_;
  res.LastBlockAppHash = CounterTx(state_.size());
  return res;
}

types::ResponseCheckTx KVStoreApplication::CheckTx(const types::RequestCheckTx&) {
  types::ResponseCheckTx res;
  res.GasWanted = 1;
  return res;
}

types::ResponseDeliverTx KVStoreApplication::DeliverTx(const types::RequestDeliverTx& req) {
  std::string tx = platform::ToString(req.Tx);
  std::string key = tx, value = tx;
  if (auto eq = tx.find('='); eq != std::string::npos) {
    key = tx.substr(0, eq);
    value = tx.substr(eq + 1);
  }
  {
    ScopedLock l(mu_);
    state_[key] = value;
  }
  types::ResponseDeliverTx res;
  types::Event ev;
  ev.Type = "app";
  ev.Attributes.push_back({platform::ToBytes("creator"), platform::ToBytes("kvstore"), {}});
  ev.Attributes.push_back({platform::ToBytes("key"), platform::ToBytes(key), {}});
  res.Events.push_back(std::move(ev));
  return res;
}

types::ResponseCommit KVStoreApplication::Commit() {
  ScopedLock l(mu_);
  ++height_;
  types::ResponseCommit res;
  res.Data = CounterTx(state_.size());
  return res;
}

types::ResponseQuery KVStoreApplication::Query(const types::RequestQuery& req) {
  ScopedLock l(mu_);
  types::ResponseQuery res;
  res.Key = req.Data;
  auto it = state_.find(platform::ToString(req.Data));
  if (it != state_.end()) {
    res.Value = platform::ToBytes(it->second);
    res.Log = "exists";
  } else {
    res.Log = "does not exist";
  }
  res.Height = height_;
  return res;
}

int64_t KVStoreApplication::Height() const {
  ScopedLock l(mu_);
  return height_;
}

size_t KVStoreApplication::Size() const {
  ScopedLock l(mu_);
  return state_.size();
}

}  // namespace engine::abci::example
