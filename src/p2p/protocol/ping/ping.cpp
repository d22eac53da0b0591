#include "p2p/protocol/ping/ping.h"

#include <cstring>
#include <random>

#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/net/errors.h"

namespace p2p::protocol::ping {

namespace cc = platform::concurrency;
namespace network = core::network;

const platform::Error& ErrIncorrectPacket() {
  static const auto* e = new platform::Error("ping packet was incorrect!");
  return *e;
}

namespace {
// Reads exactly out.size() bytes; an end of data before that is a failure.
cc::Task<platform::Result<void>> readFull(network::NetStream& s, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto op = s.AsyncRead(out.subspan(got));
    platform::Result<size_t> n = co_await std::move(op);
    if (!n) {
      if (got > 0 && n.error().Message() == network::ErrEOF().Message()) co_return platform::Err("unexpected EOF");
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  co_return platform::Result<void>{};
}
}  // namespace

cc::Task<void> PingHandler(network::StreamPtr s, platform::log::Logger log) {
  auto op = PingHandlerWithTimeout(std::move(s), pingTimeout, std::move(log));
  co_await std::move(op);
}

cc::Task<void> PingHandlerWithTimeout(network::StreamPtr s, std::chrono::steady_clock::duration timeout,
                                      platform::log::Logger log) {
  // The silence limit is the stream's deadline, moved on after every echo: a read or write
  // that has not completed by then fails, and the stream is reset below.
  auto deadline = [&] {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  };
  uint8_t buf[PingSize];
  (void)s->SetDeadline(deadline());
  platform::Error failure("");
  for (;;) {
    auto rd = readFull(*s, std::span<uint8_t>(buf));
    platform::Result<void> r = co_await std::move(rd);
    if (!r) {
      failure = r.error();
      break;
    }
    auto wr = s->AsyncWrite(platform::ByteView(buf, PingSize));
    platform::Result<size_t> w = co_await std::move(wr);
    if (!w) {
      failure = w.error();
      break;
    }
    (void)s->SetDeadline(deadline());
  }
  if (failure.Is(platform::net::ErrTimeout())) {
    log.Debug("ping timeout");
  } else {
    log.Debug(failure.Text());
  }
  // The answering side never closes a ping stream gracefully.
  (void)s->Reset();
}

cc::Task<platform::Result<std::chrono::nanoseconds>> ping(network::NetStream& s) {
  uint8_t out[PingSize];
  std::mt19937_64 rng(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
  for (size_t i = 0; i < PingSize; i += 8) {
    uint64_t v = rng();
    std::memcpy(out + i, &v, 8);
  }
  auto before = std::chrono::steady_clock::now();
  {
    auto wr = s.AsyncWrite(platform::ByteView(out, PingSize));
    platform::Result<size_t> w = co_await std::move(wr);
    if (!w) co_return std::unexpected(w.error());
  }
  uint8_t in[PingSize];
  {
    auto rd = readFull(s, std::span<uint8_t>(in));
    platform::Result<void> r = co_await std::move(rd);
    if (!r) co_return std::unexpected(r.error());
  }
  if (std::memcmp(in, out, PingSize) != 0) co_return std::unexpected(ErrIncorrectPacket());
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before);
}

namespace {
cc::Task<void> pinger(cc::Context ctx, cc::CancelFunc cancel, network::StreamPtr s, cc::Chan<Result> out,
                      core::peerstore::Peerstore* ps, core::peer::ID p) {
  while (!ctx.Err()) {
    auto op = ping(*s);
    platform::Result<std::chrono::nanoseconds> r = co_await std::move(op);
    if (ctx.Err()) break;
    Result res;
    if (r) {
      ps->RecordLatency(p, *r);
      res.RTT = *r;
    } else {
      res.Error = r.error();
    }
    bool taken = false;
    {
      cc::Select sel;
      sel.Send(out, std::move(res), [&] { taken = true; }).Done(ctx);
      co_await cc::AsyncRun(sel);
    }
    if (!taken) break;
  }
  cancel();
  out.Close();
}

cc::Task<void> abortOnEnd(cc::Context ctx, network::StreamPtr s) {
  co_await cc::AsyncDone(ctx);
  (void)s->Reset();
}
}  // namespace

cc::Task<cc::Chan<Result>> Ping(cc::Context ctx, core::host::Host& h, core::peer::ID p) {
  auto op = h.NewStream(ctx, p, {ID});
  platform::Result<network::StreamPtr> s = co_await std::move(op);
  if (!s) {
    auto out = cc::Chan<Result>::Make(1);
    out.TrySend(Result{std::chrono::nanoseconds(0), s.error()});
    out.Close();
    co_return out;
  }
  auto [pctx, cancel] = cc::WithCancel(ctx);
  auto out = cc::Chan<Result>::Make(0);
  auto ex = cc::ExecutorPool::Network().Executor();
  cc::Spawn(ex, pinger(pctx, cancel, *s, out, &h.Peerstore(), p));
  cc::Spawn(ex, abortOnEnd(pctx, *s));
  co_return out;
}

PingService::PingService(core::host::Host& h, platform::log::Logger log) : Host(h), log_(std::move(log)) {
  Host.SetStreamHandler(ID, [log = log_](network::StreamPtr s) { return PingHandler(std::move(s), log); });
}

cc::Task<cc::Chan<Result>> PingService::Ping(cc::Context ctx, core::peer::ID p) {
  return ping::Ping(std::move(ctx), Host, std::move(p));
}

}  // namespace p2p::protocol::ping
