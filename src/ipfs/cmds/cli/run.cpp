#include "ipfs/cmds/cli/run.h"

#include <cerrno>

#include "ipfs/cmds/cli/help.h"
#include "ipfs/cmds/cli/parse.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "platform/gotext/duration.h"

namespace ipfs::cmds::cli {

namespace cc = platform::concurrency;
using platform::Error;

namespace {
constexpr std::string_view kExitCodespace = "exit";

cc::Mutex g_env_mu;
Environment g_env GUARDED_BY(g_env_mu);

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

void PrintError(Writer& w, const Error& e) { (void)w.Write("Error: " + e.Text() + "\n"); }

// Sync failures that only say the stream cannot be synced (pipes, terminals).
bool SyncNotSupported(int err) { return err == EINVAL || err == ENOTSUP || err == ENOTTY; }

}  // namespace

Error ExitError(int status) {
  return Error(std::string(kExitCodespace), static_cast<uint32_t>(status),
               "exit code " + std::to_string(status));
}

std::optional<int> ExitStatus(const Error& e) {
  if (e.Codespace() != kExitCodespace) return std::nullopt;
  return static_cast<int>(e.Code());
}

Environment GlobalEnv() {
  cc::ScopedLock lock(g_env_mu);
  return g_env;
}

void ResetGlobalEnvForTest() {
  cc::ScopedLock lock(g_env_mu);
  g_env.reset();
}

Result<std::unique_ptr<ConsoleEmitter>> NewResponseEmitter(Writer& out, Writer& err,
                                                           const Request& req) {
  auto enc = GetEncoder(req, out, std::string(TextNewline));
  if (!enc) return std::unexpected(enc.error());
  std::unique_ptr<ConsoleEmitter> re(new ConsoleEmitter());
  re->stdout_ = &out;
  re->stderr_ = &err;
  re->enc_ = std::move(enc->encoder);
  re->enc_type_ = enc->name;
  return re;
}

void ConsoleEmitter::SetStatus(int status) {
  cc::ScopedLock lock(l_);
  exit_ = status;
}

int ConsoleEmitter::Status() {
  cc::ScopedLock lock(l_);
  return exit_;
}

Result<void> ConsoleEmitter::CloseWithError(std::optional<Error> err) {
  cc::ScopedLock lock(l_);
  if (closed_) return std::unexpected(ErrClosingClosedEmitter());
  closed_ = true;
  Writer* out = stdout_;
  Writer* errw = stderr_;
  stdout_ = stderr_ = nullptr;
  if (err) {
    if (exit_ == 0) exit_ = 1;
    std::string msg = err->Text();
    if (err->Is(cc::Canceled())) msg = "canceled";
    if (err->Is(cc::DeadlineExceeded())) msg = "timed out";
    if (errw) (void)errw->Write("Error: " + msg + "\n");
  }
  for (Writer* w : {errw, out}) {
    auto* f = dynamic_cast<ConsoleFile*>(w);
    if (!f) continue;
    auto r = f->Sync();
    if (!r && !SyncNotSupported(f->last_sync_errno())) return r;
  }
  return {};
}

Result<void> ConsoleEmitter::EmitOne(const Value& v) {
  Writer* out = stdout_;
  if (!out) return std::unexpected(ErrClosedEmitter());
  if (const auto* r = v.As<ReaderValue>()) {
    char buf[32 * 1024];
    for (;;) {
      auto n = (*r)->Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (auto w = out->Write(std::string_view(buf, *n)); !w) return w;
    }
  }
  if (enc_) return enc_->Encode(v);
  return out->Write(v.Text() + "\n");
}

Result<void> ConsoleEmitter::Emit(Value v) {
  bool single = false;
  if (const auto* s = v.As<Single>()) {
    single = true;
    Value inner = s->value;
    v = std::move(inner);
  }
  if (const auto* stream = v.As<ValueStream>()) return EmitChan(*this, *stream);
  if (const auto* p = v.As<std::shared_ptr<int>>(); p && *p) v = Value(**p);
  if (const auto* p = v.As<std::shared_ptr<std::string>>(); p && *p) v = Value(**p);
  {
    cc::ScopedLock lock(l_);
    if (closed_) return std::unexpected(ErrClosedEmitter());
  }
  if (v.Is<ReaderValue>()) {
    if (auto r = EmitOne(v); !r) return r;  // a failed copy leaves the emitter open
    return single ? Close() : Result<void>();
  }
  auto r = EmitOne(v);
  if (single) return CloseWithError(r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

Result<void> Run(cc::Context ctx, const Command* root, const std::vector<std::string>& cmdline,
                 std::shared_ptr<ConsoleFile> stdin_file, Writer& out, Writer& err,
                 const MakeEnvironment& build_env, const MakeExecutor& make_executor) {
  const std::string prog = cmdline.empty() ? "" : cmdline[0];
  std::vector<std::string> words;
  if (cmdline.size() > 1) words.assign(cmdline.begin() + 1, cmdline.end());
  auto parsed = Parse(ctx, words, std::move(stdin_file), root, &err);
  Request& req = *parsed.request;

  cc::CancelFunc cancel;
  auto timeout = req.Options.find(std::string(TimeoutOpt));
  const std::string* timeout_text = timeout != req.Options.end() ? timeout->second.As<std::string>()
                                                                 : nullptr;
  if (timeout_text) {
    auto d = platform::gotext::ParseDuration(*timeout_text);
    if (!d) {
      PrintError(err, d.error());
      return std::unexpected(d.error());
    }
    auto [child, c] = cc::WithTimeout(req.Context, std::chrono::nanoseconds(*d));
    req.Context = child;
    cancel = c;
  } else {
    auto [child, c] = cc::WithCancel(req.Context);
    req.Context = child;
    cancel = c;
  }
  struct Guard {
    cc::CancelFunc f;
    ~Guard() { f(); }
  } guard{cancel};

  auto print_meta_help = [&] {
    (void)err.Write("Use '" + prog + " " + Join(req.Path, " ") +
                    " --help' for information about this command\n");
  };

  if (req.Root) {
    auto help = HandleHelp(prog, req, out);
    if (help) return {};
    if (!help.error().Is(ErrNoHelpRequested())) return help;
  }
  if (parsed.error) {
    PrintError(err, *parsed.error);
    if (req.Command) {
      (void)err.Write("\n");
      (void)ShortHelp(prog, *root, req.Path, err);
    }
    return std::unexpected(*parsed.error);
  }
  if (!req.Command || !req.Command->Run) {
    (void)ShortHelp(prog, *root, req.Path, out);
    return {};
  }

  Environment env;
  {
    cc::ScopedLock lock(g_env_mu);
    if (!g_env.has_value()) {
      auto built = build_env(req.Context, req);
      if (!built) {
        PrintError(err, built.error());
        return std::unexpected(built.error());
      }
      g_env = std::move(*built);
    }
    env = g_env;
  }

  auto exec = make_executor(req, env);
  if (!exec) {
    PrintError(err, exec.error());
    return std::unexpected(exec.error());
  }

  auto enc = req.Options.find(std::string(EncLong));
  if (enc != req.Options.end()) {
    const auto* s = enc->second.As<std::string>();
    if (s && *s == Text && !req.Command->Encoders.count(std::string(Text))) {
      enc->second = Value(std::string(JSON));
    }
  }

  auto re = NewResponseEmitter(out, err, req);
  if (!re) {
    PrintError(err, re.error());
    return std::unexpected(re.error());
  }

  if (auto r = (*exec)->Execute(req, **re, env); !r) {
    PrintError(err, r.error());
    if (ClassOf(r.error()) == ErrorType::ErrClient && HasClass(r.error())) print_meta_help();
    return r;
  }
  int status = (*re)->Status();
  if (status != 0) return std::unexpected(ExitError(status));
  return {};
}

}  // namespace ipfs::cmds::cli
