#include "ipfs/cmds/cli/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/response.h"
#include "platform/concurrency/select.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::cmds::cli {
namespace {

namespace cc = platform::concurrency;

struct Answer {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return platform::json::Fields("cli.Answer", platform::json::Field("Name", &Answer::Name),
                                  platform::json::Field("Count", &Answer::Count));
  }
};

std::shared_ptr<Command> RunTree() {
  auto root = std::make_shared<Command>();
  root->Options = {OptionEncodingType(), OptionTimeout(), BoolOption({"help", "long help"}),
                   BoolOption({"h", "short help"}), StringOption({"config", "repo path"})};
  auto hello = std::make_shared<Command>();
  hello->Helptext.Tagline = "Say hello.";
  hello->Arguments = {StringArg("name", true, false, "who")};
  hello->Run = [](Request& req, ResponseEmitter& re, const Environment& env) -> Result<void> {
    return re.Emit(Answer{req.Arguments[0], std::any_cast<int64_t>(env)});
  };
  hello->Encoders[std::string(Text)] = MakeTypedEncoder<Answer>(
      [](const Request&, Writer& w, const Answer& a) { return w.Write("hello " + a.Name + "\n"); });
  auto raw = std::make_shared<Command>();  // no text encoder: "text" becomes JSON
  raw->Run = [](Request&, ResponseEmitter& re, const Environment&) -> Result<void> {
    return re.Emit(Answer{"raw", 1});
  };
  auto fail = std::make_shared<Command>();
  fail->Run = [](Request&, ResponseEmitter&, const Environment&) -> Result<void> {
    return std::unexpected(platform::Error("it broke"));
  };
  auto status = std::make_shared<Command>();
  status->Run = [](Request&, ResponseEmitter& re, const Environment&) -> Result<void> {
    static_cast<ConsoleEmitter&>(re).SetStatus(3);
    return {};
  };
  auto slow = std::make_shared<Command>();
  slow->Run = [](Request& req, ResponseEmitter&, const Environment&) -> Result<void> {
    cc::Select().Done(req.Context).Run();
    return std::unexpected(*req.Context.Err());
  };
  auto stream = std::make_shared<Command>();
  stream->Run = [](Request&, ResponseEmitter& re, const Environment&) -> Result<void> {
    return EmitOnce(re, ReaderValue(std::make_shared<platform::http::StringBodyReader>("bytes!")));
  };
  auto group = std::make_shared<Command>();
  group->Helptext.Tagline = "A group.";
  group->Subcommands["hello"] = hello;
  root->Subcommands["hello"] = hello;
  root->Subcommands["raw"] = raw;
  root->Subcommands["fail"] = fail;
  root->Subcommands["status"] = status;
  root->Subcommands["slow"] = slow;
  root->Subcommands["stream"] = stream;
  root->Subcommands["group"] = group;
  return root;
}

// Standard output and error as real files, read back after the run.
struct Console {
  platform::testing::TempDir tmp;
  std::unique_ptr<ConsoleFile> out, err;
  Console() {
    out = Open("out");
    err = Open("err");
  }
  std::unique_ptr<ConsoleFile> Open(const std::string& name) {
    std::string p = tmp.path.string() + "/" + name;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return std::make_unique<ConsoleFile>(fd, p, true);
  }
  static std::string Slurp(const ConsoleFile& f) {
    std::ifstream in(f.Name());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Out() const { return Slurp(*out); }
  std::string Err() const { return Slurp(*err); }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGlobalEnvForTest(); }
  void TearDown() override { ResetGlobalEnvForTest(); }

  Result<void> Go(std::vector<std::string> words, Console& c) {
    words.insert(words.begin(), "ipfs");
    return cli::Run({}, root.get(), words, nullptr, *c.out, *c.err, build_env,
               [this](Request&, const Environment&) -> Result<std::shared_ptr<Executor>> {
                 return std::shared_ptr<Executor>(NewExecutor(root.get()));
               });
  }

  std::shared_ptr<Command> root = RunTree();
  int builds = 0;
  MakeEnvironment build_env = [this](const cc::Context&, Request& req) -> Result<Environment> {
    ++builds;
    auto it = req.Options.find("config");
    return Environment(int64_t(it == req.Options.end() ? 1 : 2));
  };
};

TEST_F(RunTest, OutputsAndStatuses) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string err;
    std::string result;  // empty for success
  } cases[] = {
      {{"hello", "bob"}, "hello bob\n", "", ""},
      {{"hello", "--enc=json", "bob"}, "{\"Name\":\"bob\",\"Count\":1}\n", "", ""},
      {{"raw"}, "{\"Name\":\"raw\",\"Count\":1}\n", "", ""},
      {{"hello", "--enc=xml", "x"}, "<Answer><Name>x</Name><Count>1</Count></Answer>", "", ""},
      {{"fail"}, "", "Error: it broke\n", "exit code 1"},
      {{"status"}, "", "", "exit code 3"},
      {{"stream"}, "bytes!", "", ""},
      {{"hello", "--enc=yaml", "x"}, "", "Error: invalid encoding: yaml\n", "invalid encoding: yaml"},
      {{"slow", "--timeout=20ms"}, "", "Error: timed out\n", "exit code 1"},
      {{"hello", "--timeout=3x", "--help"}, "", "Error: time: unknown unit \"x\" in duration \"3x\"\n",
       "time: unknown unit \"x\" in duration \"3x\""},
  };
  for (const auto& c : cases) {
    Console con;
    auto r = Go(c.words, con);
    EXPECT_EQ(con.Out(), c.out) << c.words[0];
    EXPECT_EQ(con.Err(), c.err) << c.words[0];
    if (c.result.empty()) {
      EXPECT_TRUE(r) << c.words[0] << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.words[0];
      EXPECT_EQ(r.error().Text(), c.result);
    }
  }
}

TEST_F(RunTest, HelpAndUsageErrors) {
  {
    Console con;  // help wins over the missing argument
    ASSERT_TRUE(Go({"hello", "--help"}, con));
    EXPECT_EQ(con.Out().rfind("USAGE\n  ipfs hello <name> - Say hello.", 0), 0u);
    EXPECT_NE(con.Out().find("ARGUMENTS"), std::string::npos);
  }
  {
    Console con;
    ASSERT_TRUE(Go({"hello", "-h"}, con));
    EXPECT_EQ(con.Out().find("ARGUMENTS"), std::string::npos);
  }
  {
    Console con;  // a usage error prints the error, an empty line and the short help
    auto r = Go({"hello"}, con);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "argument \"name\" is required");
    EXPECT_EQ(con.Err().rfind("Error: argument \"name\" is required\n\nUSAGE\n", 0), 0u);
  }
  {
    Console con;  // an unknown word: no help, only the error
    auto r = Go({"helo"}, con);
    ASSERT_FALSE(r);
    EXPECT_EQ(con.Err(), "Error: Unknown Command \"helo\"\n\nDid you mean this?\n\n\thello\n");
  }
  {
    Console con;  // groups and a root without Run print their short help and succeed
    ASSERT_TRUE(Go({"group"}, con));
    EXPECT_EQ(con.Out().rfind("USAGE\n  ipfs group - A group.", 0), 0u);
    Console con2;
    ASSERT_TRUE(Go({}, con2));
    EXPECT_NE(con2.Out().find("SUBCOMMANDS"), std::string::npos);
  }
}

TEST_F(RunTest, EnvironmentIsBuiltOnce) {
  Console a, b;
  ASSERT_TRUE(Go({"hello", "x"}, a));
  ASSERT_TRUE(Go({"hello", "--config=/other", "--enc=json", "y"}, b));
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(b.Out(), "{\"Name\":\"y\",\"Count\":1}\n");  // still the first environment

  // A client error from Execute adds the meta-help line.
  Console c;
  auto r = cli::Run({}, root.get(), {"ipfs", "group", "hello", "z"}, nullptr, *c.out, *c.err, build_env,
               [](Request&, const Environment&) -> Result<std::shared_ptr<Executor>> {
                 struct Refuse final : Executor {
                   Result<void> Execute(Request&, ResponseEmitter&, const Environment&) override {
                     return std::unexpected(ClientError("refused"));
                   }
                 };
                 return std::shared_ptr<Executor>(std::make_shared<Refuse>());
               });
  ASSERT_FALSE(r);
  EXPECT_EQ(c.Err(),
            "Error: refused\nUse 'ipfs group hello --help' for information about this command\n");
}

TEST(ConsoleEmitter, CloseRules) {
  StringWriter out, err;
  Request req;
  auto re = NewResponseEmitter(out, err, req);
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)->Type(), std::optional<PostRunType>("cli"));
  ASSERT_TRUE((*re)->Emit(std::string("a")));
  EXPECT_EQ(out.str(), "a\n");  // "textnl" by default
  ASSERT_TRUE((*re)->CloseWithError(cc::Canceled()));
  EXPECT_EQ(err.str(), "Error: canceled\n");
  EXPECT_EQ((*re)->Status(), 1);
  EXPECT_EQ((*re)->Stdout(), nullptr);
  EXPECT_EQ((*re)->Emit(std::string("b")).error().Text(), "cmds: emit on closed emitter");
  EXPECT_EQ((*re)->Close().error().Text(), "cmds: closing closed emitter");

  // A failed copy of a stream leaves the emitter open.
  StringWriter out2, err2;
  auto re2 = NewResponseEmitter(out2, err2, req);
  struct Broken final : platform::http::BodyReader {
    Result<size_t> Read(char*, size_t) override { return std::unexpected(platform::Error("io")); }
  };
  auto failed = (*re2)->Emit(Single{ReaderValue(std::make_shared<Broken>())});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "io");
  EXPECT_TRUE((*re2)->Close());  // still open
}

TEST(ConsoleEmitter, SyncOfPipesIsNotAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ConsoleFile out(fds[1], "pipe", true);
  ConsoleFile err(::dup(fds[1]), "pipe2", true);
  Request req;
  auto re = NewResponseEmitter(out, err, req);
  ASSERT_TRUE((*re)->Close());
  ::close(fds[0]);
}

}  // namespace
}  // namespace ipfs::cmds::cli
