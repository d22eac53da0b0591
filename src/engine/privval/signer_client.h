// The validator node's private validator that signs through a remote signing process: the
// same operations as the file private validator, each a request over the listener endpoint.
// The chain id is not sent; the signing process signs for the chain it was set up for.
//
// Threads: any thread may call it; the endpoint runs one request at a time.
#pragma once

#include <memory>
#include <string_view>

#include "engine/privval/signer_endpoint.h"
#include "engine/types/priv_validator.h"

namespace engine::privval {

class SignerClient final : public types::PrivValidator {
 public:
  explicit SignerClient(std::shared_ptr<SignerListenerEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

  // Drops the current connection; the endpoint keeps running and its pings connect again.
  void Close() { endpoint_->DropConnection(); }
  bool IsConnected() const { return endpoint_->IsConnected(); }
  platform::Result<void> WaitForConnection(Clock::duration maxWait) { return endpoint_->WaitForConnection(maxWait); }

  // The send failure, or ErrUnexpectedResponse for a reply that is no PingResponse; both logged.
  platform::Result<void> Ping();
  // Null when the request fails, the reply is of another kind or carries the signer's error.
  crypto::PubKeyPtr GetPubKey() const override;
  // On success every field of `vote` becomes the signed vote's. The send failure,
  // ErrUnexpectedResponse (also for a reply without a vote), or the signer's own error, whose
  // text is "signerEndpoint returned error #<code>: <description>"; `vote` is then unchanged.
  platform::Result<void> SignVote(std::string_view chainID, types::Vote& vote) override;
  // As SignVote, for a proposal.
  platform::Result<void> SignProposal(std::string_view chainID, types::Proposal& proposal) override;

  const std::shared_ptr<SignerListenerEndpoint>& Endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<SignerListenerEndpoint> endpoint_;
};

// Starts the endpoint unless it runs: "failed to start listener endpoint: <cause>" on failure.
platform::Result<std::unique_ptr<SignerClient>> NewSignerClient(std::shared_ptr<SignerListenerEndpoint> endpoint);

}  // namespace engine::privval
