#include "ipfs/core/commands/log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/shared.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "ipfs/log/writer/writer.h"

namespace ipfs::core::commands {

using platform::Err;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

// An in-memory pipe between the event-log writer group (the writing end) and a response (the
// reading end). A write waits until the reader has taken the bytes, as a pipe does, so a slow
// reader is felt by the group's per-writer buffer and nowhere else. The reading end also ends
// when the request's context ends; from then on writes fail and the group drops the writer.
class eventPipe final : public platform::http::BodyReader, public ipfs::log::writer::WriteCloser {
 public:
  explicit eventPipe(platform::concurrency::Context ctx) : ctx_(std::move(ctx)) {}

  Result<size_t> Write(std::string_view data) override {
    std::unique_lock l(mu_);
    if (closed_) return Err("io: read/write on closed pipe");
    buf_.append(data);
    cv_.notify_all();
    while (!closed_ && !buf_.empty()) {
      if (ctx_.Err()) closed_ = true;
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
    if (!buf_.empty()) return Err("io: read/write on closed pipe");
    return data.size();
  }

  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  Result<size_t> Read(char* out, size_t n) override {
    std::unique_lock l(mu_);
    for (;;) {
      if (!buf_.empty()) {
        const size_t k = std::min(n, buf_.size());
        buf_.copy(out, k);
        buf_.erase(0, k);
        cv_.notify_all();
        return k;
      }
      if (closed_) return size_t{0};
      if (ctx_.Err()) {
        closed_ = true;
        cv_.notify_all();
        return size_t{0};
      }
      // The context has no callback to wake this wait, so it is looked at a few times a second.
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
  }

  ~eventPipe() override { (void)Close(); }

 private:
  platform::concurrency::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

std::shared_ptr<cmds::Command> logLevelCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Change the logging level.";
  c->Helptext.ShortDescription =
      "\nChange the verbosity of one or all subsystems log output. This does not affect\n"
      "the event log.\n";
  c->Arguments = {
      cmds::StringArg("subsystem", true, false,
                      "The subsystem logging identifier. Use '" + std::string(logAllKeyword) +
                          "' for all subsystems."),
      cmds::StringArg("level", true, false,
                      "The log level, with 'debug' the most verbose and 'fatal' the least verbose.\n"
                      "\t\t\tOne of: debug, info, warn, error, dpanic, panic, fatal.\n\t\t"),
  };
  c->Type = cmds::ValueType::Of<MessageOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
    std::string subsystem = req.Arguments.at(0);
    const std::string& level = req.Arguments.at(1);
    if (subsystem == logAllKeyword) subsystem = "*";
    if (auto r = ipfs::log::SetLogLevel(subsystem, level); !r) return r;
    std::string msg = "Changed log level of '" + subsystem + "' to '" + level + "'\n";
    Log()->Info(msg);
    return cmds::EmitOnce(re, MessageOutput{msg});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<MessageOutput>(
      [](const cmds::Request&, cmds::Writer& w, const MessageOutput& m) { return w.Write(m.Message); });
  return c;
}

std::shared_ptr<cmds::Command> logLsCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List the logging subsystems.";
  c->Helptext.ShortDescription = "'ipfs log ls' is a utility command used to list the logging\n"
                                 "subsystems of a running daemon.\n";
  c->Type = cmds::ValueType::Of<stringList>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
    return cmds::EmitOnce(re, stringList{ipfs::log::GetSubsystems()});
  };
  c->Encoders["text"] = stringListEncoder();
  return c;
}

std::shared_ptr<cmds::Command> logTailCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Read the event log.";
  c->Helptext.ShortDescription =
      "\nOutputs event log messages (not other log messages) as they are generated.\n";
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
    auto pipe = std::make_shared<eventPipe>(req.Context);
    ipfs::log::writer::WriterGroup().AddWriter(pipe);
    return re.Emit(std::shared_ptr<platform::http::BodyReader>(pipe));
  };
  return c;
}

}  // namespace

cmds::EncoderFunc stringListEncoder() {
  return cmds::MakeTypedEncoder<stringList>(
      [](const cmds::Request&, cmds::Writer& w, const stringList& l) -> Result<void> {
        for (const auto& s : l.Strings.value_or(std::vector<std::string>{})) {
          if (auto r = w.Write(s + "\n"); !r) return r;
        }
        return {};
      });
}

std::shared_ptr<cmds::Command> LogCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Interact with the daemon log output.";
  c->Helptext.ShortDescription =
      "\n'ipfs log' contains utility commands to affect or read the logging\n"
      "output of a running daemon.\n";
  c->Subcommands["level"] = logLevelCmd();
  c->Subcommands["ls"] = logLsCmd();
  c->Subcommands["tail"] = logTailCmd();
  return c;
}

}  // namespace ipfs::core::commands
