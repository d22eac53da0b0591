#include "ipfs/cmds/executor.h"

#include "ipfs/cmds/response.h"
#include "ipfs/log/eventlog.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"
#include "platform/gotext/strconv.h"

namespace ipfs::cmds {

namespace cc = platform::concurrency;
namespace gotext = platform::gotext;

namespace {

// The framework's logger, "cmds".
const ipfs::log::EventLogger& Logger() {
  static const auto* log = new auto(ipfs::log::Logger("cmds"));
  return **log;
}

std::string QuoteList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += gotext::Quote(v[i]);
  }
  return out + "]";
}

bool IsClosingClosed(const Result<void>& r) {
  return !r && r.error().Is(ErrClosingClosedEmitter());
}

}  // namespace

void Call(const Command& root, Request& req, ResponseEmitter& re, const Environment& env) {
  auto run = [&]() -> Result<void> {
    auto cmd = root.Get(req.Path);
    if (!cmd) {
      Logger().Error("could not get cmd from path " + QuoteList(req.Path) + ": " +
                     gotext::Quote(cmd.error().Text()));
      return std::unexpected(cmd.error());
    }
    if (!(*cmd)->Run) {
      Logger().Error("returned command has nil Run function");
      return std::unexpected(ErrNotCallable());
    }
    if (auto r = (*cmd)->CheckArguments(req); !r) {
      Logger().Error("CheckArguments returned an error for path " + QuoteList(req.Path) +
                     ": " + gotext::Quote(r.error().Text()));
      return r;
    }
    return (*cmd)->Run(req, re, env);
  };
  auto result = run();
  std::optional<platform::Error> err;
  if (!result) {
    Logger().Debug("error occured in call, closing with error: " + result.error().Text());
    err = result.error();
  }
  auto closed = re.CloseWithError(err);
  if (!closed && !IsClosingClosed(closed)) {
    Logger().Error("error closing ResponseEmitter: " + closed.error().Text());
  }
}

namespace {

class InProcessExecutor final : public Executor {
 public:
  explicit InProcessExecutor(const Command* root) : root_(root) {}

  Result<void> Execute(Request& req, ResponseEmitter& re, const Environment& env) override {
    const Command* cmd = req.Command;
    if (!cmd || !cmd->Run) return std::unexpected(ErrNotCallable());
    if (auto r = cmd->CheckArguments(req); !r) return r;
    if (cmd->PreRun) {
      if (auto r = cmd->PreRun(req, env); !r) return r;
    }

    ResponseEmitter* current = &re;
    std::shared_ptr<ResponseEmitter> pair_emitter;
    cc::Chan<Result<void>> post_result;
    cc::Thread post;
    if (auto kind = re.Type(); kind && !cmd->PostRun.empty()) {
      auto it = cmd->PostRun.find(*kind);
      if (it != cmd->PostRun.end()) {
        // The pair keeps its own handle on the request; the caller's request outlives this
        // call, which waits for the post-run thread.
        auto pair = NewChanResponsePair(std::shared_ptr<Request>(&req, [](Request*) {}));
        pair_emitter = pair.emitter;
        post_result = cc::Chan<Result<void>>::Make(1);
        post = cc::Thread("cmds-postrun", [fn = it->second, res = pair.response, &re,
                                           out = post_result] {
          auto r = fn(*res, re);
          out.Send(re.CloseWithError(r ? std::nullopt : std::optional<platform::Error>(r.error())));
          out.Close();
        });
        current = pair_emitter.get();
      }
    }

    auto run = cmd->Run(req, *current, env);
    auto close1 = current->CloseWithError(run ? std::nullopt : std::optional<platform::Error>(run.error()));
    Result<void> close2;
    if (post_result) {
      close2 = post_result.Recv().value;
      post.Join();
    }
    if (!close1 && !IsClosingClosed(close1)) return close1;
    if (!close2 && !IsClosingClosed(close2)) return close2;
    return {};
  }

 private:
  const Command* root_;
};

}  // namespace

std::unique_ptr<Executor> NewExecutor(const Command* root) {
  return std::make_unique<InProcessExecutor>(root);
}

}  // namespace ipfs::cmds
