#include "ipfs/cmd/ipfs/util/signal.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ipfs/log/eventlog.h"
#include "platform/gotext/strconv.h"
#include "platform/os/signals.h"

namespace ipfs::cmd::util {

namespace cc = platform::concurrency;
using platform::Error;
using platform::Result;

namespace {
const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("ulimit"));
  return *log;
}

void WriteStdout(const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}
}  // namespace

IntrHandler::~IntrHandler() { (void)Close(); }

void IntrHandler::Handle(Handler handler, std::initializer_list<int> signals) {
  auto ch = cc::Chan<int>::Make(1);
  platform::os::Notify(ch, signals);
  chans_.push_back(ch);
  threads_.emplace_back("intr-handler", [this, ch, handler = std::move(handler)] {
    int count = 0;
    // The loop ends when Close closes the channel.
    for (auto got = ch.Recv(); got.ok; got = ch.Recv()) {
      ++count;
      handler(count, got.value, *this);
    }
  });
}

Result<void> IntrHandler::Close() {
  if (closed_) return {};
  closed_ = true;
  for (auto& ch : chans_) {
    platform::os::StopNotify(ch);
    ch.Close();
  }
  for (auto& t : threads_) t.Join();
  return {};
}

const cc::ContextKey<std::shared_ptr<const std::atomic<int>>>& InterruptSignalKey() {
  static const cc::ContextKey<std::shared_ptr<const std::atomic<int>>> key{"interrupt-signal"};
  return key;
}

std::string ShutdownText(int signal) {
  switch (signal) {
    case SIGINT:
      return "Received interrupt signal, shutting down...\n";
    case SIGTERM:
      return "Received termination signal, shutting down...\n";
    case SIGHUP:
      return "Received hang-up signal, shutting down...\n";
    default:
      return "Shutting down...\n";
  }
}

std::pair<std::unique_ptr<IntrHandler>, cc::Context> SetupInterruptHandler(const cc::Context& ctx) {
  auto ih = std::make_unique<IntrHandler>();
  auto first = std::make_shared<std::atomic<int>>(0);
  auto [cancelable, cancel] = cc::WithCancel(ctx);
  auto cctx = cc::WithValue(cancelable, InterruptSignalKey(), std::shared_ptr<const std::atomic<int>>(first));
  ih->Handle(
      [cancel = cancel, first](int count, int signal, IntrHandler&) {
        if (count == 1) {
          first->store(signal);
          WriteStdout("\n");
          cancel();
          return;
        }
        WriteStdout("Received another interrupt before graceful shutdown, terminating...\n");
        std::_Exit(-1);
      },
      {SIGHUP, SIGINT, SIGTERM});
  return {std::move(ih), cctx};
}

uint64_t userMaxFDs() {
  const char* v = std::getenv("IPFS_FD_MAX");
  if (v == nullptr || *v == '\0') return 0;
  auto n = platform::gotext::ParseUint(v, 10, 64);
  if (!n) {
    Log()->Errorf("bad value for IPFS_FD_MAX: {}", n.error().Text());
    return 0;
  }
  return *n;
}

FdLimitOps SystemFdLimitOps() {
  FdLimitOps ops;
  ops.getLimit = []() -> Result<std::pair<uint64_t, uint64_t>> {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return platform::Err(std::strerror(errno));
    return std::pair<uint64_t, uint64_t>{rl.rlim_cur, rl.rlim_max};
  };
  ops.setLimit = [](uint64_t soft, uint64_t hard) -> int {
    rlimit rl{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 ? 0 : errno;
  };
  return ops;
}

FdLimitResult ManageFdLimit() { return ManageFdLimitWith(SystemFdLimitOps()); }

FdLimitResult ManageFdLimitWith(const FdLimitOps& ops) {
  constexpr uint64_t kMinFds = 2048;
  constexpr uint64_t kDefaultFds = 8192;
  FdLimitResult out;
  const uint64_t user = userMaxFDs();
  auto lim = ops.getLimit();
  if (!lim) {
    out.err = lim.error();
    return out;
  }
  const auto [soft, hard] = *lim;
  uint64_t target = user != 0 ? user : kDefaultFds;
  if (soft >= target) return out;
  int err = ops.setLimit(target, target);
  if (err == 0) return FdLimitResult{true, target, std::nullopt};
  if (err != EPERM) {
    out.err = Error(fmt::format("error setting: ulimit: {}", std::strerror(err)));
    return out;
  }
  // Without the right to raise the hard limit, raise the soft one as far as it goes.
  if (hard < target) target = hard;
  err = ops.setLimit(target, hard);
  if (err != 0) {
    out.err = Error(fmt::format("error setting ulimit wihout hard limit: {}", std::strerror(err)));
    return out;
  }
  out.newLimit = target;
  out.changed = target > 0;
  if (user != 0 && target < user) {
    out.err = Error(fmt::format("failed to raise ulimit to IPFS_FD_MAX ({}): set to {}", user, target));
  } else if (user == 0 && target < kMinFds) {
    out.err = Error(fmt::format("failed to raise ulimit to minimum {}: set to {}", kMinFds, target));
  }
  return out;
}

}  // namespace ipfs::cmd::util
