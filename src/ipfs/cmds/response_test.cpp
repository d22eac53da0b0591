#include "ipfs/cmds/response.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ipfs/cmds/executor.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/log/sink.h"

namespace ipfs::cmds {
namespace {

namespace cc = platform::concurrency;

std::shared_ptr<Request> Req(cc::Context ctx = {}) {
  auto r = std::make_shared<Request>();
  r->Context = ctx;
  return r;
}

// Reads every value until the end; returns texts and the end error.
std::pair<std::vector<std::string>, platform::Error> Drain(Response& res) {
  std::vector<std::string> out;
  for (;;) {
    auto v = res.Next();
    if (!v) return {out, v.error()};
    out.push_back(v->Text());
  }
}

TEST(ChanPair, SingleClosesAndLaterEmitFails) {
  auto [re, res] = NewChanResponsePair(Req());
  cc::Thread producer("p", [re = re] {
    EXPECT_TRUE(EmitOnce(*re, std::string("only")));
    auto second = re->Emit(std::string("more"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "cmds: emit on closed emitter");
    auto again = re->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "cmds: closing closed emitter");
  });
  auto [values, end] = Drain(*res);
  producer.Join();
  EXPECT_EQ(values, std::vector<std::string>{"only"});
  EXPECT_TRUE(IsEOF(end));
  EXPECT_FALSE(res->Error());
  // Next after the end keeps answering the end.
  EXPECT_TRUE(IsEOF(res->Next().error()));
}

TEST(ChanPair, LengthIsSettledByFirstEmit) {
  auto [re, res] = NewChanResponsePair(Req());
  cc::Thread producer("p", [re = re] {
    re->SetLength(42);
    ASSERT_TRUE(re->Emit(std::string("a")));
    re->SetLength(7);  // too late
    ASSERT_TRUE(re->Close());
  });
  EXPECT_EQ(res->Length(), 42u);
  Drain(*res);
  producer.Join();
  EXPECT_EQ(res->Length(), 42u);
}

TEST(ChanPair, ErrorsKeepTheirClassAndAppearOnlyAfterTheEnd) {
  auto [re, res] = NewChanResponsePair(Req());
  EXPECT_FALSE(res->Error());  // not ended yet
  cc::Thread producer("p", [re = re] {
    ASSERT_TRUE(re->Emit(std::string("x")));
    ASSERT_TRUE(re->CloseWithError(ClientError("bad input")));
  });
  EXPECT_FALSE(res->Error());
  auto [values, end] = Drain(*res);
  producer.Join();
  EXPECT_EQ(end.Text(), "bad input");
  ASSERT_TRUE(res->Error());
  EXPECT_EQ(res->Error()->Code, ErrorType::ErrClient);

  auto [re2, res2] = NewChanResponsePair(Req());
  ASSERT_TRUE(re2->CloseWithError(platform::Error("plain")));
  EXPECT_EQ(*res2->Error(), (cmds::Error{"plain", ErrorType::ErrNormal}));
}

TEST(ChanPair, StreamValuesArriveOneByOne) {
  auto [re, res] = NewChanResponsePair(Req());
  auto stream = ValueStream::Make(0);
  cc::Thread feeder("f", [stream] {
    for (int i = 0; i < 3; ++i) stream.Send(Value(i));
    stream.Close();
  });
  cc::Thread producer("p", [re = re, stream] {
    ASSERT_TRUE(re->Emit(stream));
    ASSERT_TRUE(re->Close());
  });
  auto [values, end] = Drain(*res);
  EXPECT_EQ(values, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(ChanPair, CancelledContextEndsWaitingEmitAndNext) {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto [re, res] = NewChanResponsePair(Req(ctx));
  Result<void> emitted;
  cc::Thread producer("p", [&, re = re] { emitted = re->Emit(std::string("never taken")); });
  cancel();
  producer.Join();
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error().Text(), "context canceled");
  auto next = res->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "context canceled");
}

TEST(ChanPair, CopyForwardsValuesAndEndError) {
  auto [re1, res1] = NewChanResponsePair(Req());
  auto [re2, res2] = NewChanResponsePair(Req());
  cc::Thread producer("p", [re = re1] {
    ASSERT_TRUE(re->Emit(std::string("a")));
    ASSERT_TRUE(re->Emit(std::string("b")));
    ASSERT_TRUE(re->CloseWithError(platform::Error("broke")));
  });
  cc::Thread copier("c", [re = re2, res = res1] { EXPECT_TRUE(Copy(*re, *res)); });
  auto [values, end] = Drain(*res2);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(end.Text(), "broke");
}

TEST(MaybeError, ValueOrError) {
  MaybeError e(ValueType::Of<int64_t>());
  ASSERT_TRUE(e.UnmarshalJSON(R"({"Message":"no","Code":1,"Type":"error"})"));
  ASSERT_TRUE(e.IsError());
  EXPECT_EQ(e.Get().error().Text(), "no");
  EXPECT_EQ(ClassOf(e.Get().error()), ErrorType::ErrClient);

  MaybeError v(ValueType::Of<int64_t>());
  ASSERT_TRUE(v.UnmarshalJSON("17"));
  EXPECT_EQ(*v.Get()->As<int64_t>(), 17);
  MaybeError wrong(ValueType::Of<int64_t>());
  EXPECT_FALSE(wrong.UnmarshalJSON("\"text\""));

  MaybeError generic;
  ASSERT_TRUE(generic.UnmarshalJSON(R"({"Message":"x","Type":"other"})"));
  EXPECT_FALSE(generic.IsError());
  EXPECT_EQ(generic.Get()->As<RawJSON>()->text, R"({"Message":"x","Type":"other"})");
}

// A tree for Call and Execute.
struct Fixture {
  Fixture() {
    auto group = std::make_shared<Command>();
    auto echo = std::make_shared<Command>();
    echo->Arguments = {StringArg("word", true, false, "")};
    echo->Run = [](Request& req, ResponseEmitter& re, const Environment& env) -> Result<void> {
      if (req.Arguments[0] == "fail") return std::unexpected(ClientError("asked to fail"));
      auto r = re.Emit(req.Arguments[0] + std::any_cast<std::string>(env));
      if (req.Arguments[0] == "selfclose") return re.Close();
      return r;
    };
    echo->PreRun = [](Request& req, const Environment&) -> Result<void> {
      if (req.Arguments[0] == "prefail") return std::unexpected(platform::Error("pre-run said no"));
      return {};
    };
    echo->PostRun[std::string(CLI)] = [](Response& res, ResponseEmitter& re) -> Result<void> {
      for (;;) {
        auto v = res.Next();
        if (!v) return IsEOF(v.error()) ? Result<void>() : std::unexpected(v.error());
        if (auto r = re.Emit("post:" + v->Text()); !r) return r;
      }
    };
    group->Subcommands["echo"] = echo;
    root.Subcommands["group"] = group;
  }
  Command root;
};

// Collects what reaches it; optionally claims to be a console emitter.
class Recorder final : public ResponseEmitter {
 public:
  explicit Recorder(bool cli = false) : cli_(cli) {}
  Result<void> CloseWithError(std::optional<platform::Error> err) override {
    if (closed) return std::unexpected(ErrClosingClosedEmitter());
    closed = true;
    end = err;
    return {};
  }
  Result<void> Emit(Value v) override {
    values.push_back(v.Text());
    return {};
  }
  void SetLength(uint64_t) override {}
  std::optional<PostRunType> Type() const override {
    return cli_ ? std::optional<PostRunType>(std::string(CLI)) : std::nullopt;
  }
  std::vector<std::string> values;
  std::optional<platform::Error> end;
  bool closed = false;

 private:
  bool cli_;
};

TEST(Call, ClosesTheEmitterWithTheOutcome) {
  Fixture f;
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> args;
    std::vector<std::string> values;
    std::string end;  // empty: success
    ErrorType cls = ErrorType::ErrNormal;
  } cases[] = {
      {{"group", "echo"}, {"hi"}, {"hi!"}, ""},
      {{"group", "echo"}, {"selfclose"}, {"selfclose!"}, ""},
      {{"group", "echo"}, {"fail"}, {}, "asked to fail", ErrorType::ErrClient},
      {{"group", "echo"}, {}, {}, "argument \"word\" is required"},
      {{"group"}, {}, {}, "This command can't be called directly. Try one of its subcommands.",
       ErrorType::ErrClient},
      {{"nothing"}, {}, {}, "undefined command: \"nothing\""},
  };
  for (const auto& c : cases) {
    Request req;
    req.Root = &f.root;
    req.Path = c.path;
    req.Arguments = c.args;
    Recorder rec;
    Call(f.root, req, rec, Environment(std::string("!")));
    EXPECT_TRUE(rec.closed);
    EXPECT_EQ(rec.values, c.values);
    if (c.end.empty()) {
      EXPECT_FALSE(rec.end) << rec.end->Text();
    } else {
      ASSERT_TRUE(rec.end);
      EXPECT_EQ(rec.end->Text(), c.end);
      EXPECT_EQ(ClassOf(*rec.end), c.cls);
    }
  }
}

// Call's failures are logged at error level on the framework's "cmds" logger.
TEST(Call, LogsFailuresOnTheCmdsLogger) {
  auto out = std::make_shared<platform::log::MemorySink>();
  ipfs::log::SetStdoutForTesting(out);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();
  Fixture f;
  for (std::vector<std::string> path : {std::vector<std::string>{"group"}, {"nothing"}}) {
    Request req;
    req.Root = &f.root;
    req.Path = path;
    Recorder rec;
    Call(f.root, req, rec, Environment(std::string("!")));
  }
  ipfs::log::SetStdoutForTesting(nullptr);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();

  std::vector<std::string> msgs;
  for (const auto& line : out->Lines()) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["logger"], "cmds");
    EXPECT_EQ(j["level"], "error");
    msgs.push_back(j["msg"]);
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "returned command has nil Run function",
                      R"(could not get cmd from path ["nothing"]: "undefined command: \"nothing\"")"}));
}

TEST(Executor, RunsPreAndPostStages) {
  Fixture f;
  auto exec = NewExecutor(&f.root);
  auto make = [&](std::string arg) {
    auto r = NewRequest({}, {"group", "echo"}, {}, {arg}, nullptr, &f.root);
    return r.request;
  };
  // A console emitter gets the post-run stage's output.
  {
    auto req = make("hi");
    Recorder rec(true);
    ASSERT_TRUE(exec->Execute(*req, rec, Environment(std::string("?"))));
    EXPECT_EQ(rec.values, std::vector<std::string>{"post:hi?"});
    EXPECT_TRUE(rec.closed);
    EXPECT_FALSE(rec.end);
  }
  // Any other emitter gets Run's output directly; Run's failure goes to the emitter only.
  {
    auto req = make("fail");
    Recorder rec;
    EXPECT_TRUE(exec->Execute(*req, rec, Environment(std::string("?"))));
    ASSERT_TRUE(rec.end);
    EXPECT_EQ(rec.end->Text(), "asked to fail");
  }
  {
    auto req = make("fail");
    Recorder rec(true);
    EXPECT_TRUE(exec->Execute(*req, rec, Environment(std::string("?"))));
    ASSERT_TRUE(rec.end);
    EXPECT_EQ(rec.end->Text(), "asked to fail");
  }
  // Pre-run failures are returned and nothing is emitted.
  {
    auto req = make("prefail");
    Recorder rec;
    auto r = exec->Execute(*req, rec, Environment(std::string("?")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "pre-run said no");
    EXPECT_TRUE(rec.values.empty());
  }
}

}  // namespace
}  // namespace ipfs::cmds
