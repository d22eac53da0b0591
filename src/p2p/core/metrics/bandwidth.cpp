#include "p2p/core/metrics/bandwidth.h"

namespace p2p::core::metrics {

namespace {
// Negative sizes are not bytes: they mark nothing.
uint64_t Bytes(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

template <class Key, class MakeKey>
std::map<Key, Stats> ByName(const flow::MeterRegistry& in, const flow::MeterRegistry& out, MakeKey make) {
  std::map<Key, Stats> result;
  in.ForEach([&](const std::string& name, const flow::Meter& m) {
    auto s = m.GetSnapshot();
    Stats& st = result[make(name)];
    st.TotalIn = static_cast<int64_t>(s.Total);
    st.RateIn = s.Rate;
  });
  out.ForEach([&](const std::string& name, const flow::Meter& m) {
    auto s = m.GetSnapshot();
    Stats& st = result[make(name)];
    st.TotalOut = static_cast<int64_t>(s.Total);
    st.RateOut = s.Rate;
  });
  return result;
}

Stats Pair(const flow::Meter& in, const flow::Meter& out) {
  auto i = in.GetSnapshot();
  auto o = out.GetSnapshot();
  return Stats{static_cast<int64_t>(i.Total), static_cast<int64_t>(o.Total), i.Rate, o.Rate};
}
}  // namespace

BandwidthCounter::BandwidthCounter(std::shared_ptr<flow::Sweeper> sweeper)
    : sweeper_(sweeper),
      totalIn_(std::make_shared<flow::Meter>(sweeper.get())),
      totalOut_(std::make_shared<flow::Meter>(sweeper.get())),
      protocolIn_(sweeper),
      protocolOut_(sweeper),
      peerIn_(sweeper),
      peerOut_(sweeper) {}

void BandwidthCounter::LogSentMessage(int64_t size) { totalOut_->Mark(Bytes(size)); }
void BandwidthCounter::LogRecvMessage(int64_t size) { totalIn_->Mark(Bytes(size)); }

void BandwidthCounter::LogSentMessageStream(int64_t size, const protocol::ID& proto, const peer::ID& p) {
  protocolOut_.Get(proto)->Mark(Bytes(size));
  peerOut_.Get(p.raw())->Mark(Bytes(size));
}

void BandwidthCounter::LogRecvMessageStream(int64_t size, const protocol::ID& proto, const peer::ID& p) {
  protocolIn_.Get(proto)->Mark(Bytes(size));
  peerIn_.Get(p.raw())->Mark(Bytes(size));
}

std::unique_ptr<StreamMeters> Reporter::NewStreamMeters(const protocol::ID&, const peer::ID&) { return nullptr; }

class BandwidthCounter::Cached final : public StreamMeters {
 public:
  Cached(BandwidthCounter* owner, const protocol::ID& proto, const peer::ID& p)
      : owner_(owner), proto_(proto), peer_(p.raw()) {}

  void LogRecv(int64_t size) override {
    Refresh();
    // Made before marking, even for nothing, as a look-up by name would make them.
    if (!protoIn_) protoIn_ = owner_->protocolIn_.Get(proto_);
    if (!peerIn_) peerIn_ = owner_->peerIn_.Get(peer_);
    owner_->totalIn_->Mark(Bytes(size));
    protoIn_->Mark(Bytes(size));
    peerIn_->Mark(Bytes(size));
  }

  void LogSent(int64_t size) override {
    Refresh();
    if (!protoOut_) protoOut_ = owner_->protocolOut_.Get(proto_);
    if (!peerOut_) peerOut_ = owner_->peerOut_.Get(peer_);
    owner_->totalOut_->Mark(Bytes(size));
    protoOut_->Mark(Bytes(size));
    peerOut_->Mark(Bytes(size));
  }

 private:
  void Refresh() {
    uint64_t e = owner_->epoch_.load(std::memory_order_acquire);
    if (e == epoch_) return;
    epoch_ = e;
    protoIn_ = protoOut_ = peerIn_ = peerOut_ = nullptr;
  }

  BandwidthCounter* const owner_;
  const std::string proto_;
  const std::string peer_;
  uint64_t epoch_ = 0;
  std::shared_ptr<flow::Meter> protoIn_, protoOut_, peerIn_, peerOut_;
};

std::unique_ptr<StreamMeters> BandwidthCounter::NewStreamMeters(const protocol::ID& proto, const peer::ID& p) {
  return std::make_unique<Cached>(this, proto, p);
}

Stats BandwidthCounter::GetBandwidthTotals() { return Pair(*totalIn_, *totalOut_); }

Stats BandwidthCounter::GetBandwidthForPeer(const peer::ID& p) {
  return Pair(*peerIn_.Get(p.raw()), *peerOut_.Get(p.raw()));
}

Stats BandwidthCounter::GetBandwidthForProtocol(const protocol::ID& proto) {
  return Pair(*protocolIn_.Get(proto), *protocolOut_.Get(proto));
}

std::map<peer::ID, Stats> BandwidthCounter::GetBandwidthByPeer() {
  return ByName<peer::ID>(peerIn_, peerOut_, [](const std::string& raw) { return peer::ID::FromRaw(raw); });
}

std::map<protocol::ID, Stats> BandwidthCounter::GetBandwidthByProtocol() {
  return ByName<protocol::ID>(protocolIn_, protocolOut_, [](const std::string& name) { return name; });
}

void BandwidthCounter::Reset() {
  totalIn_->Reset();
  totalOut_->Reset();
  protocolIn_.Clear();
  protocolOut_.Clear();
  peerIn_.Clear();
  peerOut_.Clear();
  // After the meters went: a stream that looks again finds the new ones.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
}

void BandwidthCounter::TrimIdle(flow::Clock::time_point t) {
  peerIn_.TrimIdle(t);
  peerOut_.TrimIdle(t);
  protocolIn_.TrimIdle(t);
  protocolOut_.TrimIdle(t);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace p2p::core::metrics
