#include "ipfs/core/corehttp/metrics.h"

#include <chrono>

#include "p2p/core/host/host.h"
#include "platform/http/file_body.h"
#include "platform/http/response_writer.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/summary.h"

namespace ipfs::core::corehttp {

namespace phttp = platform::http;
namespace pm = platform::metrics;

ServeOption MetricsScrapingOption(const std::string& path) {
  return [path](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
                const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    mux->Handle(path, [](phttp::Request&, phttp::ResponseWriter& w) {
      auto text = pm::DefaultRegistry().Expose();
      if (!text) {
        phttp::WriteError(w, "An error has occurred while serving metrics:\n\n" + text.error().Text(), 500);
        return;
      }
      w.Header().Set("Content-Type", pm::kTextContentType);
      (void)phttp::WriteWhole(w, 200, *text);
    });
    return mux;
  };
}

namespace {

// Passes everything to the real writer and notes the status and the body bytes written.
class countingWriter final : public phttp::ResponseWriter, public phttp::FileBodyWriter {
 public:
  explicit countingWriter(phttp::ResponseWriter& w) : w_(w) {}
  phttp::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
    w_.WriteHeader(status);
  }
  Result<void> Write(std::string_view data) override {
    if (!status_) status_ = 200;
    auto r = w_.Write(data);
    if (r) written_ += data.size();
    return r;
  }
  Result<void> WriteFile(int fd, int64_t offset, size_t n) override {
    if (!status_) status_ = 200;
    auto r = phttp::WriteFileTo(w_, fd, offset, n);
    if (r) written_ += n;
    return r;
  }
  Result<void> Flush() override { return w_.Flush(); }
  void SetTrailer(std::string_view name, std::string_view value) override { w_.SetTrailer(name, value); }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int Status() const override { return w_.Status(); }
  Result<std::unique_ptr<phttp::HijackedConn>> Hijack() override { return w_.Hijack(); }

  int status() const { return status_ ? status_ : 200; }
  uint64_t written() const { return written_; }

 private:
  phttp::ResponseWriter& w_;
  int status_ = 0;
  uint64_t written_ = 0;
};

// The size of a request as it came, estimated from its parts.
double requestSize(const phttp::Request& r) {
  double s = double(r.target.size() + r.method.size() + r.proto.size() + r.host.size());
  for (const auto& [k, v] : r.header.Fields()) s += double(k.size() + v.size());
  if (r.content_length > 0) s += double(r.content_length);
  return s;
}

std::string methodLabel(const std::string& m) {
  std::string out = m;
  for (auto& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

struct requestMetrics {
  std::shared_ptr<pm::CounterVec> requests;
  std::shared_ptr<pm::SummaryVec> duration, requestSize, responseSize;
};

pm::SummaryOpts objectives() {
  pm::SummaryOpts o;
  o.objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return o;
}

}  // namespace

ServeOption MetricsCollectionOption(const std::string& handler) {
  return [handler](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
                   const std::shared_ptr<phttp::ServeMux>& parent) -> Result<std::shared_ptr<phttp::ServeMux>> {
    auto opts = [&](const char* name, const char* help) {
      pm::Opts o;
      o.namespace_ = "ipfs";
      o.subsystem = "http";
      o.name = name;
      o.help = help;
      o.const_labels = {{"handler", handler}};
      return o;
    };
    requestMetrics m;
    m.requests = std::make_shared<pm::CounterVec>(opts("requests_total", "Total number of HTTP requests made."),
                                                  std::vector<std::string>{"method", "code"});
    m.duration = std::make_shared<pm::SummaryVec>(
        opts("request_duration_seconds", "The HTTP request latencies in seconds."), objectives());
    m.requestSize = std::make_shared<pm::SummaryVec>(
        opts("request_size_bytes", "The HTTP request sizes in bytes."), objectives());
    m.responseSize = std::make_shared<pm::SummaryVec>(
        opts("response_size_bytes", "The HTTP response sizes in bytes."), objectives());
    auto& reg = pm::DefaultRegistry();
    auto requests = reg.RegisterOrExisting(m.requests);
    if (!requests) return std::unexpected(requests.error());
    m.requests = *requests;
    for (auto* s : {&m.duration, &m.requestSize, &m.responseSize}) {
      auto got = reg.RegisterOrExisting(*s);
      if (!got) return std::unexpected(got.error());
      *s = *got;
    }
    // The summaries have no variable labels: their one series exists from the start, and lives
    // as long as its vector (held by the handler), so each request goes straight to it rather
    // than look it up under the vector's lock.
    pm::Summary* duration = &m.duration->WithLabelValues();
    pm::Summary* requestBytes = &m.requestSize->WithLabelValues();
    pm::Summary* responseBytes = &m.responseSize->WithLabelValues();

    auto mux = std::make_shared<phttp::ServeMux>();
    parent->Handle("/", [mux, m, duration, requestBytes, responseBytes](phttp::Request& r,
                                                                        phttp::ResponseWriter& w) {
      const double reqSize = requestSize(r);
      const std::string method = methodLabel(r.method);
      const auto start = std::chrono::steady_clock::now();
      countingWriter cw(w);
      mux->ServeHTTP(r, cw);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      m.requests->WithLabelValues({method, std::to_string(cw.status())}).Inc();
      duration->Observe(seconds);
      requestBytes->Observe(reqSize);
      responseBytes->Observe(double(cw.written()));
    });
    return mux;
  };
}

const pm::Desc& peersTotalMetric() {
  static const auto* d = new pm::Desc([] {
    pm::Opts o;
    o.namespace_ = "ipfs";
    o.subsystem = "p2p";
    o.name = "peers_total";
    o.help = "Number of connected peers";
    return pm::Desc::Make(o, pm::MetricType::kGauge, {"transport"});
  }());
  return *d;
}

std::vector<pm::Desc> IpfsNodeCollector::Describe() const { return {peersTotalMetric()}; }

std::map<std::string, int> IpfsNodeCollector::PeersTotalValues() const {
  std::map<std::string, int> out;
  if (!Node) return out;
  auto host = LibP2PHostOf(*Node);
  if (!host) return out;
  for (const auto& conn : host->Network().Conns()) {
    std::string transport;
    for (const auto& p : conn->RemoteMultiaddr().Protocols()) transport += "/" + p.Name;
    ++out[transport];
  }
  return out;
}

void IpfsNodeCollector::Collect(std::vector<pm::MetricFamily>& out) const {
  const auto& d = peersTotalMetric();
  pm::MetricFamily f;
  f.name = d.fq_name;
  f.help = d.help;
  f.type = pm::MetricType::kGauge;
  for (const auto& [transport, count] : PeersTotalValues()) {
    pm::Metric m;
    m.labels = {{"transport", transport}};
    m.value = double(count);
    f.metrics.push_back(std::move(m));
  }
  out.push_back(std::move(f));
}

}  // namespace ipfs::core::corehttp
