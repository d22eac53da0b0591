// The replay console: one write-ahead log file fed record by record through a machine that is
// not running, straight through or under an operator's commands.
//
// The machine is never started, so nothing drains its ticker: a ticker that drops every
// request stands in for its own while the replay runs (fired time-outs are records of the
// log). One subscription to new-step events serves the whole replay, step backs included: every
// machine of the replay publishes on the same event bus, and a step back drops whatever the
// retired machine left on it before the new one is fed.
#include <fmt/format.h>

#include <cstring>

#include "engine/consensus/state.h"
#include "engine/types/events.h"
#include "platform/concurrency/context.h"

namespace engine::consensus {

using platform::Err;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kReplaySubscriber = "replay-file";
// A console line that does not fit ends the replay.
constexpr size_t kConsoleLineMax = 4096;
// Step events one record can produce before the next step record reads them.
constexpr int kStepEventBuffer = 100;

// Drops every request; its channel never delivers.
class DiscardTicker final : public TimeoutTicker {
 public:
  platform::concurrency::Chan<TimeoutInfo> Chan() const override { return {}; }
  void ScheduleTimeout(const TimeoutInfo&) override {}
  void SetLogger(libs::log::LoggerPtr) override {}
  Result<void> Start() override { return {}; }
  Result<void> Stop() override { return {}; }
};

// One log file open for reading with a decoder over it.
class FileReader {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
    return std::unique_ptr<FileReader>(new FileReader(f));
  }
  ~FileReader() { (void)Close(); }
  Result<TimedWALMessage> Decode() { return dec_.Decode(); }
  Result<void> Close() {
    if (!f_) return {};
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return Err(std::string("close: ") + std::strerror(errno));
    return {};
  }

 private:
  explicit FileReader(std::FILE* f)
      : f_(f), dec_([this](std::span<char> buf) -> libs::autofile::GroupReader::ReadResult {
          size_t n = std::fread(buf.data(), 1, buf.size(), f_);
          if (n < buf.size()) {
            if (std::ferror(f_)) return {n, Error(std::string("read: ") + std::strerror(errno))};
            return {n, libs::autofile::ErrEOF()};
          }
          return {n, std::nullopt};
        }) {}

  std::FILE* f_;
  WALDecoder dec_;
};

}  // namespace

// The replay's record: the machine fed now, the file, the records fed to it, and the chain state
// every step back starts from.
class Playback {
 public:
  Playback(State& first, std::unique_ptr<FileReader> reader, std::string fileName, ReplayConsoleIO io,
           libs::pubsub::SubscriptionPtr sub)
      : cs_(&first),
        reader_(std::move(reader)),
        fileName_(std::move(fileName)),
        genesisState_(first.GetState()),
        io_(io),
        sub_(std::move(sub)) {}

  Result<void> Run(bool console) {
    int64_t pending = 0;
    for (;;) {
      if (pending == 0 && console) pending = consoleLoop();
      auto rec = reader_->Decode();
      if (!rec) {
        if (IsEOF(rec.error())) return {};
        return std::unexpected(rec.error());
      }
      if (auto r = cs_->readReplayMessage(*rec, sub_); !r) return r;
      if (pending > 0) --pending;
      ++count_;
    }
  }

  Result<void> Close() { return reader_->Close(); }

 private:
  void print(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), io_.Out);
    std::fflush(io_.Out);
  }

  [[noreturn]] void fatal(const std::string& text) {
    print(text + "\n");
    io_.Exit(1);
    std::abort();  // Exit must not return
  }

  // One line of input without its line end.
  std::string readLine() {
    std::string line;
    for (;;) {
      int c = std::fgetc(io_.In);
      if (c == EOF) {
        if (std::ferror(io_.In)) fatal(std::strerror(errno));
        if (line.empty()) fatal("EOF");
        break;
      }
      if (c == '\n') break;
      if (line.size() >= kConsoleLineMax) fatal("input is too long");
      line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  static std::optional<int64_t> parseInt(const std::string& s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t j = i; j < s.size(); ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
    }
    try {
      size_t used = 0;
      int64_t v = std::stoll(s, &used, 10);
      if (used != s.size()) return std::nullopt;
      return v;
    } catch (...) {
      return std::nullopt;
    }
  }

  static std::vector<std::string> splitBlanks(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      size_t at = line.find(' ', start);
      out.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) return out;
      start = at + 1;
    }
  }

  int64_t consoleLoop() {
    for (;;) {
      print("> ");
      auto tokens = splitBlanks(readLine());
      const std::string& cmd = tokens[0];
      if (cmd == "next") {
        if (tokens.size() == 1) return 0;
        if (auto n = parseInt(tokens[1])) return *n;
        print("next takes an integer argument\n");
      } else if (cmd == "back") {
        if (tokens.size() == 1) {
          stepBack(1);
        } else if (auto n = parseInt(tokens[1]); !n) {
          print("back takes an integer argument\n");
        } else if (*n > count_) {
          print(fmt::format("argument to back must not be larger than the current count ({})\n", count_));
        } else {
          stepBack(*n);
        }
      } else if (cmd == "rs") {
        printRoundState(tokens);
      } else if (cmd == "n") {
        print(fmt::format("{}\n", count_));
      }
    }
  }

  void printRoundState(const std::vector<std::string>& tokens) {
    auto rs = cs_->GetRoundState();
    if (tokens.size() == 1) {
      print(rs.String() + "\n");
      return;
    }
    const std::string& what = tokens[1];
    if (what == "short") {
      print(fmt::format("{}/{}/{}\n", rs.Height, rs.Round, types::StepString(rs.Step)));
    } else if (what == "validators") {
      print(engine::types::ValidatorSetString(rs.Validators.get()) + "\n");
    } else if (what == "proposal") {
      print((rs.Proposal ? rs.Proposal->String() : std::string("<nil>")) + "\n");
    } else if (what == "proposal_block") {
      print(fmt::format("{} {}\n", engine::types::PartSetStringShort(rs.ProposalBlockParts.get()),
                        engine::types::BlockStringShort(rs.ProposalBlock.get())));
    } else if (what == "locked_round") {
      print(fmt::format("{}\n", rs.LockedRound));
    } else if (what == "locked_block") {
      print(fmt::format("{} {}\n", engine::types::PartSetStringShort(rs.LockedBlockParts.get()),
                        engine::types::BlockStringShort(rs.LockedBlock.get())));
    } else if (what == "votes") {
      print((rs.Votes ? rs.Votes->StringIndented("  ") : std::string("<nil>")) + "\n");
    } else {
      print("Unknown option " + what + "\n");
    }
  }

  void stepBack(int64_t n) {
    if (auto r = reset(n); !r) cs_->logger_->Error("Replay reset error", {"err", r.error()});
  }

  // A new machine from the chain state the replay began with, fed the first count - n records.
  Result<void> reset(int64_t n) {
    State& old = *cs_;
    auto fresh = std::make_unique<State>(old.config_, genesisState_.Copy(), old.blockExec_, old.blockStore_,
                                         old.txNotifier_, old.evpool_);
    fresh->SetLogger(old.logger_);
    fresh->SetTimeoutTicker(std::make_shared<DiscardTicker>());
    fresh->SetEventBus(old.eventBus_);

    if (auto r = reader_->Close(); !r) return r;
    auto reopened = FileReader::Open(fileName_);
    if (!reopened) return std::unexpected(reopened.error());
    reader_ = std::move(*reopened);

    int64_t target = count_ - n;
    print(fmt::format("Reseting from {} to {}\n", count_, target));
    count_ = 0;
    // Steps the retired machine published and nothing read must not be taken for the new one's.
    while (sub_->Out().TryRecv()) {
    }
    owned_ = std::move(fresh);
    cs_ = owned_.get();
    while (count_ < target) {
      auto rec = reader_->Decode();
      if (!rec) {
        if (IsEOF(rec.error())) return {};
        return std::unexpected(rec.error());
      }
      if (auto r = cs_->readReplayMessage(*rec, sub_); !r) return r;
      ++count_;
    }
    return {};
  }

  State* cs_;
  std::unique_ptr<State> owned_;  // the machine of the last step back
  std::unique_ptr<FileReader> reader_;
  std::string fileName_;
  state::State genesisState_;
  ReplayConsoleIO io_;
  libs::pubsub::SubscriptionPtr sub_;
  int64_t count_ = 0;
};

Result<void> State::ReplayFile(const std::string& file, bool console, ReplayConsoleIO io) {
  if (IsRunning()) return Err("cs is already running, cannot replay");
  // The null log every machine is built with is no log at all (start treats it the same way);
  // only a real log, which a running node would be appending to, is refused.
  if (wal_ && !dynamic_cast<NilWAL*>(wal_.get())) return Err("cs wal is open, cannot replay");
  if (!eventBus_) return Err("cs has no event bus, cannot replay");

  const auto& query = engine::types::EventQuery().NewRoundStep;
  auto ctx = platform::concurrency::Background();
  auto sub = eventBus_->Subscribe(ctx, kReplaySubscriber, query, {kStepEventBuffer});
  if (!sub) return Err(fmt::format("failed to subscribe {} to {}", kReplaySubscriber, query->String()));
  struct Unsubscribe {
    engine::types::EventBus& bus;
    libs::pubsub::QueryPtr q;
    ~Unsubscribe() { (void)bus.Unsubscribe(platform::concurrency::Background(), kReplaySubscriber, q); }
  } unsubscribe{*eventBus_, query};

  auto reader = FileReader::Open(file);
  if (!reader) return std::unexpected(reader.error());

  // Time-outs the handlers schedule go nowhere; the machine's own ticker comes back afterwards.
  std::shared_ptr<TimeoutTicker> ownTicker;
  {
    std::unique_lock<std::shared_mutex> lock(mtx_);
    ownTicker = timeoutTicker_;
    timeoutTicker_ = std::make_shared<DiscardTicker>();
  }
  struct RestoreTicker {
    State& cs;
    std::shared_ptr<TimeoutTicker> t;
    ~RestoreTicker() { cs.SetTimeoutTicker(t); }
  } restore{*this, ownTicker};

  Playback pb(*this, std::move(*reader), file, io, *sub);
  auto r = pb.Run(console);
  auto c = pb.Close();
  if (!r) return r;
  return c;
}

}  // namespace engine::consensus
