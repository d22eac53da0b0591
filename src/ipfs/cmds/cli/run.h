// Running one command line inside the process as a console program would: parse, apply the
// time-out, answer help, build the environment once per process, execute through the chosen
// executor with a console emitter, and turn the emitter's final status into the result. Run
// never ends the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/cli/console.h"
#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::cmds::cli {

using MakeEnvironment =
    std::function<Result<Environment>(const platform::concurrency::Context&, Request&)>;
using MakeExecutor =
    std::function<Result<std::shared_ptr<Executor>>(Request&, const Environment&)>;

// A non-zero exit status as an error: "exit code <n>".
platform::Error ExitError(int status);
// The status of an ExitError, if `e` is one.
std::optional<int> ExitStatus(const platform::Error& e);

// A readable stream emitted as a value is copied to the output as it is read.
using ReaderValue = std::shared_ptr<platform::http::BodyReader>;

// The console emitter: values encoded to standard output, the final error to standard error.
// CloseWithError, SetStatus, Status and the closed test of Emit are serialised; one emitter is
// fed by one thread at a time.
class ConsoleEmitter final : public ResponseEmitter {
 public:
  Result<void> CloseWithError(std::optional<platform::Error> err) override;
  Result<void> Emit(Value v) override;
  void SetLength(uint64_t length) override { length_ = length; }
  std::optional<PostRunType> Type() const override { return std::string(CLI); }

  void SetStatus(int status);
  int Status();
  Writer* Stdout() const { return stdout_; }
  Writer* Stderr() const { return stderr_; }
  const std::string& EncodingName() const { return enc_type_; }

 private:
  friend Result<std::unique_ptr<ConsoleEmitter>> NewResponseEmitter(Writer&, Writer&,
                                                                    const Request&);
  ConsoleEmitter() = default;
  Result<void> EmitOne(const Value& v);

  platform::concurrency::Mutex l_;
  Writer* stdout_ = nullptr;
  Writer* stderr_ = nullptr;
  uint64_t length_ = 0;
  std::unique_ptr<Encoder> enc_;
  std::string enc_type_;
  int exit_ GUARDED_BY(l_) = 0;
  bool closed_ GUARDED_BY(l_) = false;
};

// The emitter for `req` with the encoder GetEncoder chooses ("textnl" by default).
Result<std::unique_ptr<ConsoleEmitter>> NewResponseEmitter(Writer& out, Writer& err,
                                                           const Request& req);

// Runs `cmdline` (its first word is the program name). `stdin_file` may be null.
Result<void> Run(platform::concurrency::Context ctx, const Command* root,
                 const std::vector<std::string>& cmdline, std::shared_ptr<ConsoleFile> stdin_file,
                 Writer& stdout_w, Writer& stderr_w, const MakeEnvironment& build_env,
                 const MakeExecutor& make_executor);

// The process-wide environment built by the first command line that reached execution.
Environment GlobalEnv();
// Forgets it (tests only).
void ResetGlobalEnvForTest();

}  // namespace ipfs::cmds::cli
