#include "ipfs/log/tracer/tracer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/log/tracer/wire/wire.h"

namespace ipfs::log::tracer {
namespace {

using namespace std::chrono_literals;

// A mirror-writer destination that keeps every record.
class Lines : public writer::WriteCloser {
 public:
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard l(mu_);
    got_.emplace_back(d);
    cv_.notify_all();
    return d.size();
  }
  Result<void> Close() override { return {}; }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

struct Fixture {
  writer::MirrorWriter group;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<LoggableTracer> tracer = New(std::make_shared<LoggableSpanRecorder>(group), group);
  void Listen() { group.AddWriter(lines); }
};

std::shared_ptr<const SpanContext> Ctx(ot::Span& s) {
  return std::dynamic_pointer_cast<const SpanContext>(s.Context());
}

TEST(LoggableTracerTest, NothingIsMadeWhileNobodyListens) {
  Fixture f;
  auto span = f.tracer->StartSpan("op");
  EXPECT_TRUE(ot::IsNoopSpan(*span));
  ot::BytesCarrier out;
  auto real = std::make_shared<SpanContext>();
  real->TraceID = 5;
  EXPECT_TRUE(f.tracer->Inject(real, ot::Format::kBinary, out));
  EXPECT_TRUE(out.data.empty());
  ot::TextMapCarrier in;
  in.values = {{"ot-tracer-traceid", "1"}, {"ot-tracer-spanid", "2"}, {"ot-tracer-sampled", "true"}};
  auto ex = f.tracer->Extract(ot::Format::kTextMap, in);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(ex.error().Is(ot::ErrSpanContextNotFound()));
}

TEST(LoggableTracerTest, ChildKeepsTraceAndBaggage) {
  Fixture f;
  f.Listen();
  auto root = f.tracer->StartSpan("root");
  ASSERT_FALSE(ot::IsNoopSpan(*root));
  root->SetBaggageItem("user", "alice");
  auto rc = Ctx(*root);
  EXPECT_NE(rc->TraceID, 0u);
  EXPECT_LT(rc->TraceID, 1ULL << 63);
  EXPECT_EQ(rc->Sampled, rc->TraceID % 64 == 0);

  ot::StartSpanOptions o;
  o.references.push_back({ot::ReferenceType::kFollowsFrom, ot::NoopSpan()->Context()});  // skipped
  o.references.push_back({ot::ReferenceType::kChildOf, rc});
  auto child = f.tracer->StartSpanWithOptions("child", o);
  auto cc = Ctx(*child);
  EXPECT_EQ(cc->TraceID, rc->TraceID);
  EXPECT_NE(cc->SpanID, rc->SpanID);
  EXPECT_EQ(child->BaggageItem("user"), "alice");
  EXPECT_EQ(child->BaggageItem("never-set"), "");
  child->SetBaggageItem("user", "bob");  // the parent's context is not changed
  EXPECT_EQ(root->BaggageItem("user"), "alice");

  child->Finish();
  auto got = f.lines->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto j = nlohmann::json::parse(got[0]);
  EXPECT_EQ(j["ParentSpanID"].get<uint64_t>(), rc->SpanID);
  EXPECT_EQ(j["Operation"], "child");
  EXPECT_GE(j["Duration"].get<int64_t>(), 0);
}

TEST(LoggableTracerTest, LogLimitKeepsOldestHalfAndNewestWithSummary) {
  Fixture f;
  f.Listen();
  Options o = DefaultOptions();
  o.Recorder = std::make_shared<LoggableSpanRecorder>(f.group);
  std::vector<ot::Time> stamps;
  std::mutex mu;
  o.NewSpanEventListener = [&] {
    return [&](const SpanEvent& e) {
      if (auto* lf = std::get_if<EventLogFields>(&e)) {
        std::lock_guard l(mu);
        stamps.push_back(lf->Timestamp);
      }
    };
  };
  auto tracer = std::make_shared<LoggableTracer>(o, f.group);
  auto span = tracer->StartSpan("chatty");
  for (int i = 1; i <= 150; ++i) span->LogKV({std::string("i"), int64_t{i}});
  span->Finish();
  auto j = nlohmann::json::parse(f.lines->WaitFor(1).at(0));
  const auto& logs = j["Logs"];
  ASSERT_EQ(logs.size(), 100u);
  for (int k = 0; k < 49; ++k) EXPECT_EQ(logs[k]["Fields"][0]["Value"], std::to_string(k + 1));
  const auto& summary = logs[49]["Fields"];
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[0]["Key"], "event");
  EXPECT_EQ(summary[0]["Value"], "dropped Span logs");
  EXPECT_EQ(summary[1]["Key"], "dropped_log_count");
  EXPECT_EQ(summary[1]["Value"], "51");
  EXPECT_EQ(summary[2]["Value"], "loggabletracer");
  ASSERT_EQ(stamps.size(), 150u);
  RawSpan probe;
  probe.Start = stamps[99];
  auto expect_ts = nlohmann::json::parse(*LoggableSpanRecorder::Encode(probe))["Start"];
  EXPECT_EQ(logs[49]["Timestamp"], expect_ts);  // the timestamp of record 100
  for (int k = 50; k < 100; ++k) EXPECT_EQ(logs[k]["Fields"][0]["Value"], std::to_string(k + 51));
}

TEST(LoggableTracerTest, TagsAndLogsAsRecorded) {
  Fixture f;
  f.Listen();
  auto span = f.tracer->StartSpan("tags");
  span->SetTag("u32", uint32_t{7});
  span->SetTag("u16", uint16_t{7});
  span->SetTag("i8", int8_t{-3});
  span->SetTag("bytes", platform::Bytes{1, 2, 3});
  span->SetTag("f", 1.5);
  span->SetTag("s", std::string("<a&b>"));
  span->SetTag("sampling.priority", int64_t{0});  // not unsigned 16-bit: an ordinary tag
  span->LogKV({std::string("k"), std::string("v"), std::string("odd")});
  span->Finish();
  auto line = f.lines->WaitFor(1).at(0);
  EXPECT_NE(line.find("\"<a&b>\""), std::string::npos);  // <, > and & as they are
  EXPECT_EQ(line.back(), '\n');
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"TraceID", "SpanID", "ParentSpanID", "Operation", "Start",
                                            "Duration", "Tags", "Logs"}));
  const auto& t = j["Tags"];
  EXPECT_EQ(t["u32"], "7");
  EXPECT_EQ(t["u16"], 7);
  EXPECT_EQ(t["i8"], -3);
  EXPECT_EQ(t["bytes"], "AQID");
  EXPECT_EQ(t["f"], "1.5");
  EXPECT_EQ(t["sampling.priority"], 0);
  std::vector<std::string> tag_keys;
  for (auto& [k, v] : t.items()) tag_keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(tag_keys.begin(), tag_keys.end()));
  const auto& fields = j["Logs"][0]["Fields"];
  EXPECT_EQ(fields[0]["Key"], "error");
  EXPECT_EQ(fields[0]["Value"], "non-even keyValues len: 3");
  EXPECT_EQ(fields[1]["Key"], "function");
  EXPECT_EQ(fields[1]["Value"], "LogKV");
}

TEST(LoggableTracerTest, SamplingPriorityOfUnsigned16BitSetsSampled) {
  Fixture f;
  f.Listen();
  auto span = f.tracer->StartSpan("p");
  span->SetTag("sampling.priority", uint16_t{1});
  EXPECT_TRUE(Ctx(*span)->Sampled);
  span->SetTag("sampling.priority", uint16_t{0});
  EXPECT_FALSE(Ctx(*span)->Sampled);
  span->Finish();
  auto j = nlohmann::json::parse(f.lines->WaitFor(1).at(0));
  EXPECT_TRUE(j["Tags"].empty());
  EXPECT_TRUE(j["Logs"].is_array());
}

TEST(LoggableTracerTest, UseAfterFinishCheck) {
  Fixture f;
  f.Listen();
  Options o = DefaultOptions();
  o.DebugAssertUseAfterFinish = true;
  auto tracer = std::make_shared<LoggableTracer>(o, f.group);
  auto span = tracer->StartSpan("once");
  span->Finish();
  try {
    span->SetTag("late", true);
    FAIL() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_TRUE(std::string(p.what()).starts_with("span used after call to Finish():\n"));
  }
}

// ---- propagation ----

class Delegating : public DelegatingCarrier {
 public:
  uint64_t trace = 0, span = 0;
  bool sampled = false;
  std::map<std::string, std::string> baggage;
  void GetBaggage(const std::function<void(const std::string&, const std::string&)>& fn) const override {
    for (const auto& [k, v] : baggage) fn(k, v);
  }
  void SetBaggageItem(const std::string& k, const std::string& v) override { baggage[k] = v; }
  void SetState(uint64_t t, uint64_t s, bool sm) override { trace = t, span = s, sampled = sm; }
  void State(uint64_t& t, uint64_t& s, bool& sm) const override { t = trace, s = span, sm = sampled; }
};

std::shared_ptr<SpanContext> MakeCtx(uint64_t trace, uint64_t span, bool sampled,
                                     std::map<std::string, std::string> baggage = {}) {
  auto c = std::make_shared<SpanContext>();
  c->TraceID = trace;
  c->SpanID = span;
  c->Sampled = sampled;
  if (!baggage.empty()) c->Baggage = std::make_shared<const std::map<std::string, std::string>>(baggage);
  return c;
}

TEST(PropagationTest, TextMap) {
  Fixture f;
  f.Listen();
  ot::TextMapCarrier c;
  ASSERT_TRUE(f.tracer->Inject(MakeCtx(0x1f, 0xa00, true, {{"Who", "x"}}), ot::Format::kTextMap, c));
  EXPECT_EQ(c.values["ot-tracer-traceid"], "1f");
  EXPECT_EQ(c.values["ot-tracer-spanid"], "a00");
  EXPECT_EQ(c.values["ot-tracer-sampled"], "true");
  EXPECT_EQ(c.values["ot-baggage-Who"], "x");

  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    const ot::Error* error;  // null: extracted
  } cases[] = {
      {"two keys", {{"ot-tracer-traceid", "1f"}, {"ot-tracer-spanid", "a00"}}, &ot::ErrSpanContextCorrupted()},
      {"none", {{"other", "1"}}, &ot::ErrSpanContextNotFound()},
      {"bad hex", {{"ot-tracer-traceid", "xyz"}}, &ot::ErrSpanContextCorrupted()},
      {"bad bool", {{"ot-tracer-traceid", "1"}, {"ot-tracer-spanid", "2"}, {"ot-tracer-sampled", "yes"}},
       &ot::ErrSpanContextCorrupted()},
      {"any case",
       {{"OT-Tracer-TraceId", "1F"}, {"ot-tracer-SPANID", "a00"}, {"Ot-Tracer-Sampled", "T"}, {"OT-BAGGAGE-Who", "x"}},
       nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ot::TextMapCarrier in;
    in.values = k.values;
    auto r = f.tracer->Extract(ot::Format::kHTTPHeaders, in);
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*k.error)) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      auto sc = std::dynamic_pointer_cast<const SpanContext>(*r);
      EXPECT_EQ(sc->TraceID, 0x1fu);
      EXPECT_EQ(sc->SpanID, 0xa00u);
      EXPECT_TRUE(sc->Sampled);
      ASSERT_TRUE(sc->Baggage);
      EXPECT_EQ(sc->Baggage->at("who"), "x");  // baggage keys come back in lower case
    }
  }
}

TEST(PropagationTest, Binary) {
  Fixture f;
  f.Listen();
  ot::BytesCarrier zero;
  ASSERT_TRUE(f.tracer->Inject(MakeCtx(0, 0, false), ot::Format::kBinary, zero));
  EXPECT_EQ(zero.data, (platform::Bytes{0, 0, 0, 0}));

  ot::BytesCarrier full;
  ASSERT_TRUE(f.tracer->Inject(MakeCtx(0x0102030405060708, 9, true, {{"k", "v"}}), ot::Format::kBinary, full));
  ot::BytesReader back(full.data);
  auto r = f.tracer->Extract(ot::Format::kBinary, back);
  ASSERT_TRUE(r);
  auto sc = std::dynamic_pointer_cast<const SpanContext>(*r);
  EXPECT_EQ(sc->TraceID, 0x0102030405060708u);
  EXPECT_EQ(sc->SpanID, 9u);
  EXPECT_TRUE(sc->Sampled);
  EXPECT_EQ(sc->Baggage->at("k"), "v");

  // Just the trace id: 00 00 00 09 | 09 + eight bytes.
  platform::Bytes trace_only = {0, 0, 0, 9, 0x09, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    platform::Bytes bytes;
    const ot::Error* error;
    uint64_t trace;
  } cases[] = {
      {"empty", {}, &ot::ErrSpanContextCorrupted(), 0},
      {"short length", {0, 0}, &ot::ErrSpanContextCorrupted(), 0},
      {"length only", {0, 0, 0, 9}, &ot::ErrSpanContextNotFound(), 0},
      {"zero length at end", {0, 0, 0, 0}, &ot::ErrSpanContextNotFound(), 0},
      {"zero length, more bytes follow", {0, 0, 0, 0, 0x18, 0x01}, nullptr, 0},
      {"cut inside a field", platform::Bytes(trace_only.begin(), trace_only.end() - 3), nullptr, 0x0504030201},
      {"zero where a tag belongs", {0, 0, 0, 3, 0x18, 0x01}, &ot::ErrSpanContextCorrupted(), 0},
      {"garbage", {0, 0, 0, 2, 0xff, 0xff}, &ot::ErrSpanContextCorrupted(), 0},
      {"huge declared length", {0xff, 0xff, 0xff, 0xff, 0x18, 0x01}, &ot::ErrSpanContextCorrupted(), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ot::BytesReader in(k.bytes);
    auto got = f.tracer->Extract(ot::Format::kBinary, in);
    if (k.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*k.error)) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(std::dynamic_pointer_cast<const SpanContext>(*got)->TraceID, k.trace);
    }
  }
}

TEST(PropagationTest, AccessorAndWrongKinds) {
  Fixture f;
  f.Listen();
  Delegating d;
  ASSERT_TRUE(f.tracer->Inject(MakeCtx(3, 4, true, {{"a", "b"}}), ot::Format::kDelegator, d));
  EXPECT_EQ(d.trace, 3u);
  EXPECT_EQ(d.span, 4u);
  EXPECT_EQ(d.baggage["a"], "b");
  auto r = f.tracer->Extract(ot::Format::kDelegator, d);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::dynamic_pointer_cast<const SpanContext>(*r)->Baggage->at("a"), "b");

  auto noop = ot::NoopSpan()->Context();
  ot::TextMapCarrier tm;
  ot::BytesCarrier bc;
  for (auto [format, carrier] : std::vector<std::pair<ot::Format, ot::Carrier*>>{
           {ot::Format::kTextMap, &tm}, {ot::Format::kBinary, &bc}, {ot::Format::kDelegator, &d}}) {
    auto e = f.tracer->Inject(noop, format, *carrier);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(ot::ErrInvalidSpanContext()));
  }
  auto wrong = f.tracer->Inject(MakeCtx(1, 2, false), ot::Format::kBinary, tm);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ot::ErrInvalidCarrier()));
  auto wrong2 = f.tracer->Extract(ot::Format::kDelegator, tm);
  ASSERT_FALSE(wrong2);
  EXPECT_TRUE(wrong2.error().Is(ot::ErrInvalidCarrier()));
}

TEST(TracerStateTest, DecodesAsTheWireAllows) {
  wire::TracerState st;
  st.TraceId = 1;
  st.SpanId = 2;
  st.Sampled = true;
  st.BaggageItems = {{"k", "v"}, {"", ""}};
  platform::Bytes b = st.Marshal();
  EXPECT_EQ(b.size(), st.Size());
  wire::TracerState back;
  ASSERT_TRUE(back.Unmarshal(b));
  EXPECT_EQ(back, st);

  struct Case {
    const char* name;
    platform::Bytes bytes;
    std::string error;  // empty: decodes
  } cases[] = {
      {"unknown field skipped, later value wins",
       {0x28, 0x05, 0x18, 0x01, 0x18, 0x00, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0x09, 2, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"end group", {0x0c}, "proto: TracerState: wiretype end group for non-group"},
      {"tag zero", {0x00}, "proto: TracerState: illegal tag 0 (wire type 0)"},
      {"wrong wire type", {0x08, 0x01}, "proto: wrong wireType = 0 for field TraceId"},
      {"wrong wire type sampled", {0x19}, "proto: wrong wireType = 1 for field Sampled"},
      {"wrong wire type baggage", {0x20, 0x01}, "proto: wrong wireType = 0 for field BaggageItems"},
      {"truncated fixed64", {0x11, 1, 2}, "unexpected EOF"},
      {"truncated entry", {0x22, 0x05, 0x0a, 0x01}, "unexpected EOF"},
      {"entry text past entry", {0x22, 0x02, 0x0a, 0x05, 'a', 'b', 'c', 'd', 'e'}, "unexpected EOF"},
      {"overlong varint", {0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "proto: integer overflow"},
      {"negative length", {0x22, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "proto: negative length found during unmarshaling"},
      {"illegal wire type", {0x2e}, "proto: illegal wireType 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::TracerState s;
    auto r = s.Unmarshal(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(s.TraceId, 2u);
      EXPECT_FALSE(s.Sampled);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace ipfs::log::tracer
