#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/metrics/counter.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/summary.h"

namespace platform::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Exposition, RegistryFixtureIsExactPrometheusText) {
  Registry reg;
  auto clock = std::make_shared<log::ManualClock>(log::TimePoint(1000s));
  auto sent = std::make_shared<CounterVec>(
      Opts{"zidudodaro", "p2p", "peer_send_bytes_total", "Number of bytes sent to a given peer.",
           {{"chain_id", "copyright"}}},
      std::vector<std::string>{"peer_id", "chID"});
  auto peers = std::make_shared<GaugeVec>(
      Opts{"zidudodaro", "p2p", "peers", "Number of peers.", {{"chain_id", "copyright"}}});
  auto block_time = std::make_shared<HistogramVec>(
      Opts{"zidudodaro", "state", "block_processing_time",
           "Time between BeginBlock and EndBlock in ms."},
      LinearBuckets(1, 10, 3));
  auto latency = std::make_shared<SummaryVec>(
      Opts{"ipfs", "http", "request_duration_seconds", "The HTTP request latencies in seconds.",
           {{"handler", "api"}}},
      SummaryOpts{.objectives = {{0.9, 0.01}, {0.5, 0.05}}, .clock = clock});
  auto odd = std::make_shared<GaugeVec>(Opts{"", "", "odd_texts", "Back\\slash and\nnewline."},
                                        std::vector<std::string>{"v"});
  auto unused = std::make_shared<CounterVec>(Opts{"", "", "never_used_total", "Unused."});
  for (auto c : std::vector<std::shared_ptr<Collector>>{sent, peers, block_time, latency, odd,
                                                         unused}) {
    ASSERT_TRUE(reg.Register(c).has_value());
  }
  sent->WithLabelValues({"ffee", "0x30"}).Add(1200);
  sent->WithLabelValues({"aa01", "0x20"}).Inc();
  peers->WithLabelValues().Set(3);
  for (double v : {0.5, 1.0, 7.0, 40.0}) block_time->WithLabelValues().Observe(v);
  for (int i = 1; i <= 10; ++i) latency->WithLabelValues().Observe(i / 100.0);
  odd->WithLabelValues({"a\"b\\c\nd"}).Set(-2.5e-7);

  auto text = reg.Expose();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "# HELP ipfs_http_request_duration_seconds The HTTP request latencies in seconds.\n"
            "# TYPE ipfs_http_request_duration_seconds summary\n"
            "ipfs_http_request_duration_seconds{handler=\"api\",quantile=\"0.5\"} 0.05\n"
            "ipfs_http_request_duration_seconds{handler=\"api\",quantile=\"0.9\"} 0.09\n"
            "ipfs_http_request_duration_seconds_sum{handler=\"api\"} 0.55\n"
            "ipfs_http_request_duration_seconds_count{handler=\"api\"} 10\n"
            "# HELP odd_texts Back\\\\slash and\\nnewline.\n"
            "# TYPE odd_texts gauge\n"
            "odd_texts{v=\"a\\\"b\\\\c\\nd\"} -2.5e-07\n"
            "# HELP zidudodaro_p2p_peer_send_bytes_total Number of bytes sent to a given peer.\n"
            "# TYPE zidudodaro_p2p_peer_send_bytes_total counter\n"
            "zidudodaro_p2p_peer_send_bytes_total{chID=\"0x20\",chain_id=\"copyright\","
            "peer_id=\"aa01\"} 1\n"
            "zidudodaro_p2p_peer_send_bytes_total{chID=\"0x30\",chain_id=\"copyright\","
            "peer_id=\"ffee\"} 1200\n"
            "# HELP zidudodaro_p2p_peers Number of peers.\n"
            "# TYPE zidudodaro_p2p_peers gauge\n"
            "zidudodaro_p2p_peers{chain_id=\"copyright\"} 3\n"
            "# HELP zidudodaro_state_block_processing_time Time between BeginBlock and EndBlock "
            "in ms.\n"
            "# TYPE zidudodaro_state_block_processing_time histogram\n"
            "zidudodaro_state_block_processing_time_bucket{le=\"1\"} 2\n"
            "zidudodaro_state_block_processing_time_bucket{le=\"11\"} 3\n"
            "zidudodaro_state_block_processing_time_bucket{le=\"21\"} 3\n"
            "zidudodaro_state_block_processing_time_bucket{le=\"+Inf\"} 4\n"
            "zidudodaro_state_block_processing_time_sum 48.5\n"
            "zidudodaro_state_block_processing_time_count 4\n");
}

TEST(Exposition, NumbersInGoShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {-0.0, "-0"},           {1, "1"},
      {0.25, "0.25"},    {100, "100"},           {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {43046721, "4.3046721e+07"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},    {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},   {-3.75, "-3.75"},       {1e100, "1e+100"},
      {NAN, "NaN"},      {INFINITY, "+Inf"},     {-INFINITY, "-Inf"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatSampleValue(v), want) << want;
}

TEST(Registry, RegistrationRules) {
  Registry reg;
  auto api = std::make_shared<CounterVec>(
      Opts{"ipfs", "http", "requests_total", "Total number of HTTP requests made.",
           {{"handler", "api"}}},
      std::vector<std::string>{"method", "code"});
  ASSERT_TRUE(reg.Register(api).has_value());

  // The same metrics again: refused by Register, answered by RegisterOrExisting.
  auto again = std::make_shared<CounterVec>(
      Opts{"ipfs", "http", "requests_total", "Total number of HTTP requests made.",
           {{"handler", "api"}}},
      std::vector<std::string>{"method", "code"});
  auto dup = reg.Register(again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), kAlreadyRegistered);
  auto reused = reg.RegisterOrExisting(again);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->get(), api.get());

  // Another constant label value of the same name is another series of the same family.
  auto gateway = std::make_shared<CounterVec>(
      Opts{"ipfs", "http", "requests_total", "Total number of HTTP requests made.",
           {{"handler", "gateway"}}},
      std::vector<std::string>{"method", "code"});
  ASSERT_TRUE(reg.Register(gateway).has_value());
  api->WithLabelValues({"post", "200"}).Inc();
  gateway->WithLabelValues({"get", "404"}).Inc();
  auto families = reg.Gather();
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0].metrics.size(), 2u);

  struct Bad {
    const char* name;
    std::shared_ptr<Collector> collector;
    const char* error_part;
  };
  const Bad bad[] = {
      {"bad metric name", std::make_shared<GaugeVec>(Opts{"ipfs.fsrepo", "", "x", "h"}),
       "not a valid metric name"},
      {"bad label name",
       std::make_shared<GaugeVec>(Opts{"", "", "g1", "h"}, std::vector<std::string>{"a-b"}),
       "not a valid label name"},
      {"reserved label", std::make_shared<GaugeVec>(Opts{"", "", "g2", "h"},
                                                    std::vector<std::string>{"__x"}),
       "not a valid label name"},
      {"le in a histogram",
       std::make_shared<HistogramVec>(Opts{"", "", "h1", "h"}, std::vector<double>{1},
                                      std::vector<std::string>{"le"}),
       "not allowed"},
      {"repeated label",
       std::make_shared<GaugeVec>(Opts{"", "", "g3", "h", {{"a", "1"}}},
                                  std::vector<std::string>{"a"}),
       "duplicate label names"},
      {"other help for a known name",
       std::make_shared<CounterVec>(Opts{"ipfs", "http", "requests_total", "Other.",
                                         {{"handler", "x"}}},
                                    std::vector<std::string>{"method", "code"}),
       "different label names or a different help string"},
      {"other labels for a known name",
       std::make_shared<CounterVec>(Opts{"ipfs", "http", "requests_total",
                                         "Total number of HTTP requests made.",
                                         {{"handler", "y"}}},
                                    std::vector<std::string>{"method"}),
       "different label names or a different help string"},
  };
  for (const Bad& b : bad) {
    auto r = reg.Register(b.collector);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_NE(r.error().Text().find(b.error_part), std::string::npos)
        << b.name << ": " << r.error().Text();
  }

  EXPECT_TRUE(reg.Unregister(*api));
  EXPECT_FALSE(reg.Unregister(*api));
  EXPECT_TRUE(reg.Register(again).has_value());
}

TEST(Vec, LabelValueErrors) {
  CounterVec v(Opts{"", "", "c_total", "h"}, {"peer_id", "chID"});
  std::string_view one[] = {"a"};
  auto r = v.GetMetricWithLabelValues(one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "inconsistent label cardinality: expected 2 label values but got 1 for metric "
            "\"c_total\"");
  std::string_view bad_utf8[] = {"a", "\xff"};
  EXPECT_FALSE(v.GetMetricWithLabelValues(bad_utf8).has_value());
  EXPECT_THROW(v.WithLabelValues({"only one"}), Panic);
  std::vector<LabelPair> by_name = {{"chID", "0x30"}, {"peer_id", "p"}};
  auto named = v.GetMetricWith(by_name);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, &v.WithLabelValues({"p", "0x30"}));
  std::vector<LabelPair> wrong = {{"chID", "0x30"}, {"peer", "p"}};
  EXPECT_FALSE(v.GetMetricWith(wrong).has_value());
  EXPECT_THROW(v.WithLabelValues({"p", "0x30"}).Add(-1), Panic);
}

TEST(Buckets, HelpersAndChecks) {
  EXPECT_EQ(LinearBuckets(1, 10, 10),
            (std::vector<double>{1, 11, 21, 31, 41, 51, 61, 71, 81, 91}));
  auto exp = ExponentialBuckets(1, 3, 17);
  ASSERT_EQ(exp.size(), 17u);
  EXPECT_EQ(exp.back(), 43046721);
  EXPECT_THROW(LinearBuckets(1, 1, 0), Panic);
  EXPECT_THROW(ExponentialBuckets(0, 2, 3), Panic);
  EXPECT_THROW(ExponentialBuckets(1, 1, 3), Panic);
  EXPECT_FALSE(CheckBuckets({1, 1}).has_value());
  EXPECT_FALSE(CheckBuckets({2, 1}).has_value());
  EXPECT_FALSE(CheckBuckets({1, NAN}).has_value());
  EXPECT_EQ(*CheckBuckets({1, 2, INFINITY}), (std::vector<double>{1, 2}));
  EXPECT_EQ(*CheckBuckets({}), DefaultBuckets());
  EXPECT_THROW(HistogramVec(Opts{"", "", "h", "h"}, {3, 2}), Panic);

  // An observation equal to a bound falls in that bound's bucket.
  Histogram h({1, 2});
  for (double v : {1.0, 2.0, 2.0000001, std::nan("")}) h.Observe(v);
  Metric m;
  h.Write(m);
  EXPECT_EQ(m.buckets[0].cumulative_count, 1u);
  EXPECT_EQ(m.buckets[1].cumulative_count, 2u);
  EXPECT_EQ(m.count, 4u);
  EXPECT_TRUE(std::isnan(m.sum));
}

TEST(Summary, SlidingWindowWithFakeClock) {
  auto clock = std::make_shared<log::ManualClock>(log::TimePoint(0s));
  Summary s(SummaryOpts{.objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}},
                        .max_age = 10min, .age_buckets = 5, .clock = clock});
  auto quantiles = [&] {
    Metric m;
    s.Write(m);
    std::vector<double> q;
    for (const auto& x : m.quantiles) q.push_back(x.value);
    return std::make_pair(q, m.count);
  };
  for (int i = 100; i >= 1; --i) s.Observe(i);
  EXPECT_EQ(quantiles().first, (std::vector<double>{50, 90, 99}));

  // Four minutes on, newer observations join the older ones in the window.
  clock->Advance(4min);
  for (int i = 0; i < 100; ++i) s.Observe(1000);
  EXPECT_EQ(quantiles().first, (std::vector<double>{100, 1000, 1000}));

  // Past the window's age the first batch is gone; sum and count keep everything.
  clock->Advance(7min);
  EXPECT_EQ(quantiles().first, (std::vector<double>{1000, 1000, 1000}));
  clock->Advance(10min);
  auto [q, count] = quantiles();
  EXPECT_EQ(count, 200u);
  for (double v : q) EXPECT_TRUE(std::isnan(v));
  EXPECT_FALSE(CheckSummaryOpts(SummaryOpts{.objectives = {{1.5, 0.1}}}).has_value());
  EXPECT_FALSE(CheckSummaryOpts(SummaryOpts{.age_buckets = 0}).has_value());
}

TEST(Summary, BoundedMemoryKeepsQuantilesClose) {
  auto clock = std::make_shared<log::ManualClock>(log::TimePoint(0s));
  Summary s(SummaryOpts{.objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}},
                        .clock = clock});
  // A shuffled 0..99999 (multiplication by a unit modulo 100000).
  for (int64_t i = 0; i < 100000; ++i) s.Observe(static_cast<double>((i * 7919) % 100000));
  Metric m;
  s.Write(m);
  // Within each objective's stated error.
  EXPECT_NEAR(m.quantiles[0].value, 50000, 100000 * 0.05);
  EXPECT_NEAR(m.quantiles[1].value, 90000, 100000 * 0.01);
  EXPECT_NEAR(m.quantiles[2].value, 99000, 100000 * 0.001);
}

// Threads observing side by side, each a range of its own: the scrape merges what each kept, so
// count and sum are exact and the quantiles are those of all the observations together.
TEST(Summary, ObservationsOfManyThreadsMergeIntoOneWindow) {
  auto clock = std::make_shared<log::ManualClock>(log::TimePoint(0s));
  Summary s(SummaryOpts{.objectives = {{0.05, 0.01}, {0.5, 0.01}, {0.9, 0.01}, {0.99, 0.01}},
                        .max_samples = 512, .clock = clock});
  constexpr int kThreads = 12, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      // Thread t observes t*kEach .. (t+1)*kEach-1, shuffled.
      for (int64_t i = 0; i < kEach; ++i) s.Observe(static_cast<double>(t * kEach + (i * 7919) % kEach));
    });
  }
  for (auto& th : threads) th.join();
  Metric m;
  s.Write(m);
  constexpr double kTotal = double(kThreads) * kEach;
  EXPECT_EQ(m.count, static_cast<uint64_t>(kTotal));
  EXPECT_EQ(m.sum, kTotal * (kTotal - 1) / 2);
  ASSERT_EQ(m.quantiles.size(), 4u);
  EXPECT_NEAR(m.quantiles[0].value, 0.05 * kTotal, kTotal * 0.01);
  EXPECT_NEAR(m.quantiles[1].value, 0.5 * kTotal, kTotal * 0.01);
  EXPECT_NEAR(m.quantiles[2].value, 0.9 * kTotal, kTotal * 0.01);
  // Each shard's rank error stays near 2/(max_samples/2) of its own observations, under 1%.
  EXPECT_NEAR(m.quantiles[3].value, 0.99 * kTotal, kTotal * 0.01);
  // The window still slides for every thread's observations.
  clock->Advance(11min);
  s.Write(m);
  EXPECT_EQ(m.count, static_cast<uint64_t>(kTotal));
  for (const auto& q : m.quantiles) EXPECT_TRUE(std::isnan(q.value));
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  Registry reg;
  auto c = std::make_shared<CounterVec>(Opts{"", "", "ops_total", "h"},
                                        std::vector<std::string>{"t"});
  auto g = std::make_shared<GaugeVec>(Opts{"", "", "level", "h"});
  auto h = std::make_shared<HistogramVec>(Opts{"", "", "sizes", "h"}, std::vector<double>{5});
  auto s = std::make_shared<SummaryVec>(Opts{"", "", "lat", "h"},
                                        SummaryOpts{.objectives = {{0.5, 0.05}}});
  for (auto x : std::vector<std::shared_ptr<Collector>>{c, g, h, s}) {
    ASSERT_TRUE(reg.Register(x).has_value());
  }
  constexpr int kThreads = 8, kOps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        c->WithLabelValues({t % 2 ? "odd" : "even"}).Inc();
        g->WithLabelValues().Add(t % 2 ? 1 : -1);
        h->WithLabelValues().Observe(i % 10);
        s->WithLabelValues().Observe(1);
        if (i % 5000 == 0) {
          ASSERT_TRUE(reg.Expose().has_value());  // scrapes meanwhile
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->WithLabelValues({"odd"}).Value(), kThreads / 2 * kOps);
  EXPECT_EQ(c->WithLabelValues({"even"}).Value(), kThreads / 2 * kOps);
  EXPECT_EQ(g->WithLabelValues().Value(), 0);
  Metric m;
  h->WithLabelValues().Write(m);
  EXPECT_EQ(m.count, static_cast<uint64_t>(kThreads * kOps));
  EXPECT_EQ(m.buckets[0].cumulative_count, static_cast<uint64_t>(kThreads * kOps * 6 / 10));
  EXPECT_EQ(m.sum, kThreads * (kOps / 10) * 45.0);
  Metric sm;
  s->WithLabelValues().Write(sm);
  EXPECT_EQ(sm.count, static_cast<uint64_t>(kThreads * kOps));
}

// A collector computing its values on demand, as a connection-count gauge would.
class ConstCollector : public Collector {
 public:
  explicit ConstCollector(std::vector<Metric> metrics) : metrics_(std::move(metrics)) {}
  std::vector<Desc> Describe() const override {
    return {Desc::Make(Opts{"ipfs", "p2p", "peers_total", "Number of connected peers."},
                       MetricType::kGauge, {"transport"})};
  }
  void Collect(std::vector<MetricFamily>& out) const override {
    out.push_back({"ipfs_p2p_peers_total", "Number of connected peers.", MetricType::kGauge,
                   metrics_});
  }

 private:
  std::vector<Metric> metrics_;
};

TEST(Registry, CustomCollectorsAndDuplicateSeries) {
  Registry reg;
  Metric quic{.labels = {{"transport", "/ip4/udp/quic"}}, .value = 2};
  Metric tcp{.labels = {{"transport", "/ip4/tcp"}}, .value = 1};
  ASSERT_TRUE(reg.Register(std::make_shared<ConstCollector>(std::vector{quic, tcp})).has_value());
  EXPECT_EQ(*reg.Expose(),
            "# HELP ipfs_p2p_peers_total Number of connected peers.\n"
            "# TYPE ipfs_p2p_peers_total gauge\n"
            "ipfs_p2p_peers_total{transport=\"/ip4/tcp\"} 1\n"
            "ipfs_p2p_peers_total{transport=\"/ip4/udp/quic\"} 2\n");

  Registry broken;
  ASSERT_TRUE(
      broken.Register(std::make_shared<ConstCollector>(std::vector{tcp, tcp})).has_value());
  auto r = broken.Expose();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("collected before"), std::string::npos);
}

}  // namespace
}  // namespace platform::metrics
