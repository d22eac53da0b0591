#include "p2p/security/csms/csms.h"

#include "p2p/core/transport/cancel_guard.h"

namespace p2p::security::csms {

using core::transport::RawConnPtr;
namespace conc = platform::concurrency;

void SSMuxer::AddTransport(const std::string& path, core::sec::SecureTransportPtr t) {
  mux_.AddHandler(path, t);
  tpts_[path] = std::move(t);
  order_.push_back(path);
}

Task<Result<SSMuxer::Handler>> SSMuxer::SelectProto(conc::Context ctx, RawConnPtr insecure,
                                                     bool server) {
  // A context that ends closes the connection, which ends the negotiation's reads.
  core::transport::CancelGuard guard(ctx, [insecure] { (void)insecure->Close(); });
  // The context bounds the negotiation (through the guard, so its end reads as the context's
  // error); the connection's own time-outs bound each read.
  const core::transport::Deadline deadline{};
  std::string proto;
  if (server) {
    auto op = mux_.Negotiate(*insecure, deadline);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(ctx.Err() ? *ctx.Err() : r.error());
    proto = r->protocol;
  } else {
    auto op = multistream::SelectOneOf(order_, *insecure, deadline);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(ctx.Err() ? *ctx.Err() : r.error());
    proto = *r;
  }
  auto it = tpts_.find(proto);
  if (it == tpts_.end()) co_return platform::Err("selected unknown security transport");
  co_return it->second;
}

Task<Result<core::sec::SecureConnPtr>> SSMuxer::AsyncSecureInbound(conc::Context ctx,
                                                                   RawConnPtr insecure) {
  auto op = SelectProto(ctx, insecure, true);
  auto t = co_await std::move(op);
  if (!t) co_return std::unexpected(t.error());
  auto h = (*t)->AsyncSecureInbound(ctx, insecure);
  co_return co_await std::move(h);
}

Task<Result<core::sec::SecureConnPtr>> SSMuxer::AsyncSecureOutbound(conc::Context ctx,
                                                                    RawConnPtr insecure,
                                                                    core::peer::ID p) {
  auto op = SelectProto(ctx, insecure, false);
  auto t = co_await std::move(op);
  if (!t) co_return std::unexpected(t.error());
  auto h = (*t)->AsyncSecureOutbound(ctx, insecure, p);
  co_return co_await std::move(h);
}

}  // namespace p2p::security::csms
