#include "ipfs/log/eventlog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipfs/log/tracer/tracer.h"
#include "ipfs/log/writer/writer.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::log {
namespace {

using namespace std::chrono_literals;
namespace plog = platform::log;

// A destination of the process-wide mirror writer that the test can cut off again.
class Tap : public writer::WriteCloser {
 public:
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard l(mu_);
    if (dead_) return platform::Err("tap removed");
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
  void Kill() {
    std::lock_guard l(mu_);
    dead_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  bool dead_ = false;
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GOLOG_FILE");
    ::unsetenv("GOLOG_TRACING_FILE");
    out = std::make_shared<plog::MemorySink>();
    SetStdoutForTesting(out);
    InitCore();
    Init();
    ReSetLogger();
  }
  void TearDown() override {
    if (tap) Unlisten();
    SetStdoutForTesting(nullptr);
    InitCore();
    ReSetLogger();
  }
  void Listen() {
    tap = std::make_shared<Tap>();
    writer::WriterGroup().AddWriter(tap);
  }
  // Cuts the tap off; the next record drops it, and the writer goes quiet again.
  void Unlisten() {
    tap->Kill();
    for (auto end = std::chrono::steady_clock::now() + 5s;
         writer::WriterGroup().Active() && std::chrono::steady_clock::now() < end;) {
      writer::WriterGroup().Write("{}\n");
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(writer::WriterGroup().Active());
    tap.reset();
  }
  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> v;
    for (const auto& l : out->Lines()) v.push_back(nlohmann::json::parse(l));
    return v;
  }

  std::shared_ptr<plog::MemorySink> out;
  std::shared_ptr<Tap> tap;
};

TEST_F(EventLogTest, NothingWithoutADestination) {
  auto el = Logger("quiet");
  Context ctx;
  el->Event(ctx, "ev", {Metadata{{"a", 1}}});
  auto eip = el->EventBegin(ctx, "begun");
  eip.Done();
  auto serialized = el->SerializeContext(el->Start(ctx, "op"));
  ASSERT_TRUE(serialized);
  EXPECT_TRUE(serialized->empty());
  EXPECT_TRUE(Lines().empty());

  auto r = el->StartFromParentState(ctx, "op", platform::Bytes{0, 0, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ot::ErrSpanContextNotFound()));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["logger"], "eventlog");
  EXPECT_EQ(lines[0]["msg"], "Failed to deserialize context " + ot::ErrSpanContextNotFound().Text());
}

TEST_F(EventLogTest, EventRecordMergesMetadata) {
  Listen();
  auto el = Logger("events");
  Context ctx = ContextWithLoggable(Context(), Metadata{{"a", Metadata{{"x", 1}}}, {"event", "mine"}});
  el->Event(ctx, "happened", {Metadata{{"a", Metadata{{"y", 2}}}, {"b", 3}},
                              Loggable([] { return Metadata{{"time", "old"}, {"s", "<&>"}}; })});
  el->Event(ctx, "replaced", {Metadata{{"a", 5}}});
  auto got = tap->WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].back(), '\n');
  EXPECT_NE(got[0].find("\"<&>\""), std::string::npos);
  auto j = nlohmann::ordered_json::parse(got[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "event", "s", "system", "time"}));
  EXPECT_EQ(j["a"], (nlohmann::ordered_json{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(j["b"], 3);
  EXPECT_EQ(j["event"], "happened");
  EXPECT_EQ(j["system"], "events");
  std::string t = j["time"];
  EXPECT_EQ(t.back(), 'Z');
  EXPECT_EQ(nlohmann::json::parse(got[1])["a"], 5);

  // A value without a JSON form: the event is dropped with an error line.
  el->Event(Context(), "nan", {Metadata{{"v", std::nan("")}}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["logger"], "events");
  EXPECT_EQ(std::string(lines[0]["msg"]).rfind("ERROR FORMATTING EVENT ENTRY: ", 0), 0u);
}

TEST_F(EventLogTest, MergeAndMetadataHelpers) {
  struct Case {
    const char* name;
    Metadata b, a, want;
  } cases[] = {
      {"maps merge", {{"a", Metadata{{"x", 1}}}}, {{"a", Metadata{{"y", 2}}}, {"b", 3}},
       {{"a", Metadata{{"x", 1}, {"y", 2}}}, {"b", 3}}},
      {"plain replaces map", {{"a", Metadata{{"x", 1}}}}, {{"a", 5}}, {{"a", 5}}},
      {"map replaces plain", {{"a", 5}}, {{"a", Metadata{{"x", 1}}}}, {{"a", Metadata{{"x", 1}}}}},
      {"deep", {{"a", Metadata{{"b", Metadata{{"c", 1}}}}}}, {{"a", Metadata{{"b", Metadata{{"d", 2}}}}}},
       {{"a", Metadata{{"b", Metadata{{"c", 1}, {"d", 2}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata b = c.b;
    EXPECT_EQ(*JsonString(DeepMerge(b, c.a)), *JsonString(c.want));
    EXPECT_EQ(*JsonString(b), *JsonString(c.b));  // inputs unchanged
  }
  EXPECT_EQ(Metadatify(MetaValue(3)).error().Text(), "is not a map");
  EXPECT_EQ(MetadataFromContext(Context()).error().Text(), "context contains no metadata");

  using std::chrono::system_clock;
  auto at = [](int64_t s, int64_t ns) { return system_clock::time_point(std::chrono::nanoseconds(s * 1000000000 + ns)); };
  EXPECT_EQ(FormatRFC3339(at(0, 0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(at(1, 500000000)), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatRFC3339(at(1, 123456789)), "1970-01-01T00:00:01.123456789Z");
}

TEST_F(EventLogTest, SpansThroughContexts) {
  Listen();
  auto el = Logger("spans");
  Context root = el->Start(Context(), "root");
  el->SetErr(root, std::nullopt);
  el->SetTags(root, {{"k", std::string("v")}});
  el->FinishWithErr(root, Error("it broke"));
  auto got = tap->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto j = nlohmann::json::parse(got[0]);
  EXPECT_EQ(j["Operation"], "root");
  EXPECT_EQ(j["Tags"]["system"], "spans");
  EXPECT_EQ(j["Tags"]["error"], true);
  EXPECT_EQ(j["Tags"]["k"], "v");
  ASSERT_EQ(j["Logs"].size(), 1u);
  EXPECT_EQ(j["Logs"][0]["Fields"][0]["Value"], "it broke");

  // The context travels in binary form and a child starts under it elsewhere.
  Context parent = el->Start(Context(), "client");
  auto bytes = el->SerializeContext(parent);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 4u);
  auto child = el->StartFromParentState(Context(), "server", *bytes);
  ASSERT_TRUE(child);
  el->Finish(*child);
  auto got2 = tap->WaitFor(2);
  ASSERT_EQ(got2.size(), 2u);
  auto c = nlohmann::json::parse(got2[1]);
  auto pctx = std::dynamic_pointer_cast<const tracer::SpanContext>(SpanFromContext(parent)->Context());
  EXPECT_EQ(c["TraceID"].get<uint64_t>(), pctx->TraceID);
  EXPECT_EQ(c["ParentSpanID"].get<uint64_t>(), pctx->SpanID);
  EXPECT_EQ(c["Tags"]["span.kind"], "server");

  // EventBegin: the loggables become span logs, Done finishes the span.
  auto eip = el->EventBegin(Context(), "work", {Metadata{{"n", 1}}});
  eip.Append(Metadata{{"m", "two"}});
  eip.DoneWithErr(Error("late"));
  auto got3 = tap->WaitFor(3);
  ASSERT_EQ(got3.size(), 3u);
  auto w = nlohmann::json::parse(got3[2]);
  EXPECT_EQ(w["Operation"], "work");
  ASSERT_EQ(w["Logs"].size(), 3u);
  EXPECT_EQ(w["Logs"][2]["Fields"][0]["Value"], "late");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(EventLogTest, SpanOperationWithoutSpanNamesTheCaller) {
  auto el = Logger("nospan");
  const int line = __LINE__ + 1;
  el->LogKV(Context(), {std::string("k"), std::string("v")});
  el->FinishWithErr(Context(), Error("x"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "LogKV with no Span in context called on eventlog_test.cpp:" + std::to_string(line));
  EXPECT_EQ(lines[1]["msg"], "SetErr with no Span in context called on eventlog_test.cpp:" + std::to_string(line + 1));
  EXPECT_EQ(std::string(lines[2]["msg"]).rfind("Finish with no Span in context called on eventlog.cpp:", 0), 0u);
}

TEST_F(EventLogTest, AnswersTheKeyValueFormsOfTheCore) {
  auto l = Logger("kv-forms");
  l->Infow("with fields", {{"k", 1}});
  l->With({{"bound", "b"}}).Warnw("bound then call", {{"c", true}});
  l->Named("sub").Info("named");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "with fields");
  EXPECT_EQ(lines[0]["k"], 1);
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["bound"], "b");
  EXPECT_EQ(lines[1]["c"], true);
  EXPECT_EQ(lines[2]["logger"], "kv-forms.sub");
}

TEST_F(EventLogTest, ReSetLoggerMovesEveryLoggerOfAName) {
  platform::testing::TempDir dir;
  auto one = Logger("shared-name");
  auto two = Logger("shared-name");
  const auto file = dir.path / "logs.log";
  ::setenv("GOLOG_FILE", file.c_str(), 1);
  InitCore();
  one->Info("before reset");
  ReSetLogger();
  one->Info("from one");
  two->Warning("from two");
  ::unsetenv("GOLOG_FILE");
  std::ifstream f(file);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("from one"), std::string::npos);
  EXPECT_NE(text.find("from two"), std::string::npos);
  EXPECT_EQ(text.find("before reset"), std::string::npos);
  ASSERT_EQ(Lines().size(), 1u);
}

TEST_F(EventLogTest, TracingFileInMissingFolder) {
  platform::testing::TempDir dir;
  const auto file = dir.path / "missing" / "trace.json";
  ::setenv("GOLOG_TRACING_FILE", file.c_str(), 1);
  SetupLogging();
  ::unsetenv("GOLOG_TRACING_FILE");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "failed to create tracing file: " + file.string());
  EXPECT_FALSE(writer::WriterGroup().Active());
}

// The tracing file stays attached to the process-wide writer for the rest of the process, so
// this test comes last.
TEST_F(EventLogTest, TracingFileReceivesEvents) {
  platform::testing::TempDir dir;
  const auto file = dir.path / "trace.json";
  ::setenv("GOLOG_TRACING_FILE", file.c_str(), 1);
  SetupLogging();
  ::unsetenv("GOLOG_TRACING_FILE");
  ASSERT_TRUE(writer::WriterGroup().Active());
  Logger("to-file")->Event(Context(), "saved");
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    std::ifstream f(file);
    text.assign(std::istreambuf_iterator<char>(f), {});
    if (text.find("saved") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(text.find("\"event\":\"saved\""), std::string::npos);
}

}  // namespace
}  // namespace ipfs::log
