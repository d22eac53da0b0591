#include "engine/privval/signer_client.h"

namespace engine::privval {

using platform::Err;
using platform::Error;
using platform::Result;

Result<std::unique_ptr<SignerClient>> NewSignerClient(std::shared_ptr<SignerListenerEndpoint> endpoint) {
  if (!endpoint->IsRunning()) {
    if (auto s = endpoint->Start(); !s) return Err(Error::Wrap(s.error(), "failed to start listener endpoint"));
  }
  return std::make_unique<SignerClient>(std::move(endpoint));
}

Result<void> SignerClient::Ping() {
  auto reply = endpoint_->SendRequest(std::make_shared<PingRequest>());
  if (!reply) {
    endpoint_->GetLogger()->Error("SignerClient::Ping", {"err", reply.error()});
    return std::unexpected(reply.error());
  }
  if (!dynamic_cast<const PingResponse*>(reply->get())) {
    endpoint_->GetLogger()->Error("SignerClient::Ping", {"err", "response != PingResponse"});
    return Err(ErrUnexpectedResponse());
  }
  return {};
}

crypto::PubKeyPtr SignerClient::GetPubKey() const {
  auto reply = endpoint_->SendRequest(std::make_shared<PubKeyRequest>());
  if (!reply) {
    endpoint_->GetLogger()->Error("SignerClient::GetPubKey", {"err", reply.error()});
    return nullptr;
  }
  const auto* resp = dynamic_cast<const PubKeyResponse*>(reply->get());
  if (!resp) {
    endpoint_->GetLogger()->Error("SignerClient::GetPubKey", {"err", "response != PubKeyResponse"});
    return nullptr;
  }
  if (resp->Error) {
    endpoint_->GetLogger()->Error("failed to get private validator's public key", {"err", resp->Error->ToError()});
    return nullptr;
  }
  return resp->PubKey;
}

namespace {

// One signing request: the reply of kind `Resp`, whose `field` member replaces `record`.
template <class Resp, class Record, class Req>
Result<void> SignRemote(SignerListenerEndpoint& ep, std::shared_ptr<Req> request, Record& record,
                        std::shared_ptr<Record> Resp::*field, const char* what, const char* wrongKind) {
  auto reply = ep.SendRequest(std::move(request));
  if (!reply) {
    ep.GetLogger()->Error(what, {"err", reply.error()});
    return std::unexpected(reply.error());
  }
  const auto* resp = dynamic_cast<const Resp*>(reply->get());
  if (!resp) {
    ep.GetLogger()->Error(what, {"err", wrongKind});
    return Err(ErrUnexpectedResponse());
  }
  if (resp->Error) return Err(resp->Error->ToError());
  if (!(resp->*field)) {
    // Neither a result nor a refusal: nothing here may pass for a signature.
    ep.GetLogger()->Error(what, {"err", "response carries no signed record"});
    return Err(ErrUnexpectedResponse());
  }
  record = *(resp->*field);
  return {};
}

}  // namespace

Result<void> SignerClient::SignVote(std::string_view, types::Vote& vote) {
  auto req = std::make_shared<SignVoteRequest>();
  req->Vote = std::make_shared<types::Vote>(vote);
  return SignRemote(*endpoint_, std::move(req), vote, &SignedVoteResponse::Vote, "SignerClient::SignVote",
                    "response != SignedVoteResponse");
}

Result<void> SignerClient::SignProposal(std::string_view, types::Proposal& proposal) {
  auto req = std::make_shared<SignProposalRequest>();
  req->Proposal = std::make_shared<types::Proposal>(proposal);
  return SignRemote(*endpoint_, std::move(req), proposal, &SignedProposalResponse::Proposal,
                    "SignerClient::SignProposal", "response != SignedProposalResponse");
}

}  // namespace engine::privval
