#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "engine/consensus/state.h"
#include "engine/consensus/test_util.h"
#include "engine/types/events.h"

namespace engine::consensus {
namespace {

using testing::Eventually;
using testing::Node;

// A single-validator run of a few heights; its log is what the replays below read.
struct RecordedRun {
  Node node{1, 1};
  int64_t height = 0;
  RecordedRun() {
    auto& cs = node.NewMachine();
    if (!cs.Start()) throw platform::Panic("start failed");
    if (!Eventually([&] { return node.blockStore->Height() >= 3; })) throw platform::Panic("no blocks");
    node.StopMachine();
    height = node.blockStore->Height();
  }
};

// One recorded run serves every test of the suite.
class ReplayFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine::types::InitEventQueries();
    run_ = new RecordedRun();
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  static RecordedRun& Run() { return *run_; }
  static inline RecordedRun* run_ = nullptr;
};

// A machine over fresh stores of the same genesis, with no private validator: it only follows
// what the log says.
State& ReplayMachine(Node& n) {
  auto& cs = n.NewMachine();
  cs.SetPrivValidator(nullptr);
  return cs;
}

// Console input through a pipe, output into a file the test reads back.
struct Console {
  std::FILE* in = nullptr;
  std::FILE* out = std::tmpfile();
  explicit Console(const std::string& script) {
    int fds[2];
    if (::pipe(fds) != 0) throw platform::Panic("pipe");
    if (::write(fds[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
      throw platform::Panic("write");
    }
    ::close(fds[1]);
    in = ::fdopen(fds[0], "r");
  }
  ~Console() {
    std::fclose(in);
    std::fclose(out);
  }
  ReplayConsoleIO IO(void (*exit)(int) = [](int code) { throw code; }) { return ReplayConsoleIO{in, out, exit}; }
  std::string Output() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
};

TEST_F(ReplayFile, StraightThroughReachesTheRecordedHeight) {
  auto& run = Run();
  Node n(1, 1);
  auto& cs = ReplayMachine(n);
  ASSERT_TRUE(cs.ReplayFile(run.node.WalFile(), false));
  // Every committed height was committed again from the logged proposals and votes.
  EXPECT_EQ(n.blockStore->Height(), run.height);
  EXPECT_GE(cs.GetRoundState().Height, run.height);
  EXPECT_EQ(n.blockStore->LoadBlock(run.height)->Hash(), run.node.blockStore->LoadBlock(run.height)->Hash());
  // The replay leaves no subscription behind and the machine may replay again from where it is.
  EXPECT_EQ(n.eventBus->NumClientSubscriptions("replay-file"), 0);
}

TEST_F(ReplayFile, ConsoleStepsForwardBackAndPrints) {
  auto& run = Run();
  Node n(1, 1);
  auto& cs = ReplayMachine(n);
  Console con(
      "next 3\n"
      "n\n"
      "rs short\n"
      "back 5\n"
      "next x\n"
      "back y\n"
      "back 2\n"
      "n\n"
      "rs foo\n"
      "rs locked_round\n"
      "frobnicate\n"
      "next\n"
      "n\n"
      "next -1\n");
  auto r = cs.ReplayFile(run.node.WalFile(), true, con.IO());
  ASSERT_TRUE(r) << r.error().Text();
  auto out = con.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("> 3\n> 1/0/RoundStep[A-Za-z]+\n"))) << out;
  EXPECT_NE(out.find("> argument to back must not be larger than the current count (3)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> next takes an integer argument\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> back takes an integer argument\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> Reseting from 3 to 1\n> 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> Unknown option foo\n> -1\n"), std::string::npos) << out;
  // An unknown command prompts again; "next" feeds one record.
  EXPECT_NE(out.find("> > > 2\n> "), std::string::npos) << out;
  // The machine the step back built was fed the rest of the log: the blocks exist again.
  EXPECT_EQ(n.blockStore->Height(), run.height);
  // The machine the replay started with stays where it was when the step back retired it.
  EXPECT_EQ(cs.GetRoundState().Height, 1);
}

TEST_F(ReplayFile, ConsoleInputProblemsEndTheProcess) {
  auto& run = Run();
  struct Case {
    std::string name, script, text;
  } cases[] = {
      {"too long", std::string(5000, 'x') + "\n", "input is too long\n"},
      {"end of input", "next\n", "EOF\n"},
  };
  for (const auto& c : cases) {
    Node n(1, 1);
    auto& cs = ReplayMachine(n);
    Console con(c.script);
    int code = 0;
    try {
      (void)cs.ReplayFile(run.node.WalFile(), true, con.IO());
    } catch (int e) {
      code = e;
    }
    EXPECT_EQ(code, 1) << c.name;
    auto out = con.Output();
    EXPECT_TRUE(out.ends_with(c.text)) << c.name << ": " << out;
    // The machine is usable again: the subscription and the ticker were given back.
    EXPECT_EQ(n.eventBus->NumClientSubscriptions("replay-file"), 0) << c.name;
  }
}

TEST_F(ReplayFile, RefusesARunningMachineOrAnAttachedLog) {
  auto& run = Run();
  {
    Node n(1, 1);
    auto& cs = n.NewMachine();
    ASSERT_TRUE(cs.Start());
    auto r = cs.ReplayFile(run.node.WalFile(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "cs is already running, cannot replay");
  }
  {
    Node n(1, 1);
    auto& cs = ReplayMachine(n);
    auto wal = BaseWAL::New((n.dir.path / "other" / "wal").string());
    ASSERT_TRUE(wal);
    cs.SetWAL(*wal);
    auto r = cs.ReplayFile(run.node.WalFile(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "cs wal is open, cannot replay");
  }
  {
    Node n(1, 1);
    auto& cs = ReplayMachine(n);
    auto r = cs.ReplayFile((n.dir.path / "missing").string(), false);
    EXPECT_FALSE(r);
  }
}

WALMessagePtr StepRecord(int64_t h, int64_t r, std::string step) {
  auto m = std::make_shared<EventDataRoundState>();
  m->Height = h;
  m->Round = r;
  m->Step = std::move(step);
  return m;
}

WALMessagePtr NewHeightTimeout() {
  auto m = std::make_shared<TimeoutInfo>();
  m->Height = 1;
  m->Step = types::RoundStepType::kNewHeight;
  return m;
}

TEST_F(ReplayFile, LoggedStepsMustMatchTheReplayedOnes) {
  struct Case {
    std::string name;
    std::vector<WALMessagePtr> records;
    std::string error;
  } cases[] = {
      // Nothing was fed that could have entered a step.
      {"no event", {StepRecord(1, 0, "RoundStepNewRound")}, "failed to read off newStepSub.Out()"},
      // The time-out enters round 0 of height 1 and its propose step, not a step of height 5.
      {"mismatch",
       {NewHeightTimeout(), StepRecord(5, 0, "RoundStepPropose")},
       "roundState mismatch. Got {1 0 RoundStepPropose}; Expected {5 0 RoundStepPropose}"},
  };
  for (const auto& c : cases) {
    Node n(1, 1);
    auto& cs = ReplayMachine(n);
    std::string file = (n.dir.path / "crafted.wal").string();
    {
      std::ofstream f(file, std::ios::binary);
      for (const auto& rec : c.records) {
        auto frame = WALEncoder::Frame(TimedWALMessage{platform::gotext::Time::Unix(1600000000, 0), rec});
        ASSERT_TRUE(frame);
        f << *frame;
      }
    }
    auto r = cs.ReplayFile(file, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace engine::consensus
