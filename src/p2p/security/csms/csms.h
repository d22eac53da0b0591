// The security negotiator: a security transport that agrees with the peer, over
// multistream-select, on one of several security transports ("/secio/1.0.0", "/tls/1.0.0")
// and then runs that transport's handshake. The dialing side proposes its transports in the
// order they were added; the listening side takes the first proposal it has.
//
// Add every transport before the first handshake; afterwards any thread may call. The
// negotiation ends with the context (the raw connection is then closed, and the failure is
// the context's error).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "p2p/core/sec/sec.h"
#include "p2p/multistream/multistream.h"

namespace p2p::security::csms {

namespace core = p2p::core;
using platform::Result;
using platform::concurrency::Task;

class SSMuxer final : public core::sec::SecureTransport {
 public:
  // Offers `t` under `path`, after the transports added before it.
  void AddTransport(const std::string& path, core::sec::SecureTransportPtr t);
  const std::vector<std::string>& OrderPreferences() const { return order_; }

  Task<Result<core::sec::SecureConnPtr>> AsyncSecureInbound(
      platform::concurrency::Context ctx, core::transport::RawConnPtr insecure) override;
  Task<Result<core::sec::SecureConnPtr>> AsyncSecureOutbound(
      platform::concurrency::Context ctx, core::transport::RawConnPtr insecure,
      core::peer::ID p) override;

 private:
  using Handler = core::sec::SecureTransportPtr;
  Task<Result<Handler>> SelectProto(platform::concurrency::Context ctx,
                                    core::transport::RawConnPtr insecure, bool server);

  multistream::Muxer<Handler> mux_;
  std::map<std::string, core::sec::SecureTransportPtr> tpts_;
  std::vector<std::string> order_;
};

}  // namespace p2p::security::csms
