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
}

void BandwidthCounter::TrimIdle(flow::Clock::time_point t) {
  peerIn_.TrimIdle(t);
  peerOut_.TrimIdle(t);
  protocolIn_.TrimIdle(t);
  protocolOut_.TrimIdle(t);
}

}  // namespace p2p::core::metrics
