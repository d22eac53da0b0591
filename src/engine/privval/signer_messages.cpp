#include "engine/privval/signer_messages.h"

#include <fmt/format.h>

#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/p2p/conn/framing.h"
#include "platform/amino/amino.h"

namespace engine::privval {

using platform::Err;
using platform::Error;
using platform::Result;

const Error& ErrEndpointTimeout() {
  static const auto* e = new Error("endpoint connection timed out");
  return *e;
}
const Error& ErrUnexpectedResponse() {
  static const auto* e = new Error("received unexpected response");
  return *e;
}
const Error& ErrNoConnection() {
  static const auto* e = new Error("endpoint is not connected");
  return *e;
}
const Error& ErrReadTimeout() {
  static const auto* e = new Error("endpoint read timed out");
  return *e;
}
const Error& ErrWriteTimeout() {
  static const auto* e = new Error("endpoint write timed out");
  return *e;
}

std::string RemoteSignerError::Text() const {
  return fmt::format("signerEndpoint returned error #{}: {}", Code, Description);
}

void RegisterRemoteSignerMsg(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<SignerMessage>("privval.SignerMessage");
  cdc.RegisterConcrete<PubKeyRequest>(PubKeyRequestAminoName);
  cdc.RegisterConcrete<PubKeyResponse>(PubKeyResponseAminoName);
  cdc.RegisterConcrete<SignVoteRequest>(SignVoteRequestAminoName);
  cdc.RegisterConcrete<SignedVoteResponse>(SignedVoteResponseAminoName);
  cdc.RegisterConcrete<SignProposalRequest>(SignProposalRequestAminoName);
  cdc.RegisterConcrete<SignedProposalResponse>(SignedProposalResponseAminoName);
  cdc.RegisterConcrete<PingRequest>(PingRequestAminoName);
  cdc.RegisterConcrete<PingResponse>(PingResponseAminoName);
}

namespace {
// Written once under the once-flag; read-only afterwards.
std::once_flag g_once;
platform::amino::Codec* g_cdc = nullptr;
}  // namespace

void InitCodec() {
  std::call_once(g_once, [] {
    crypto::cryptoamino::InitCodecs();
    auto c = std::make_unique<platform::amino::Codec>();
    crypto::cryptoamino::RegisterAmino(*c);
    RegisterRemoteSignerMsg(*c);
    c->Seal();
    g_cdc = c.release();  // lives for the whole process
  });
}

const platform::amino::Codec& Cdc() {
  InitCodec();
  return *g_cdc;
}

Result<platform::Bytes> EncodeSignerMessage(const SignerMessagePtr& msg) {
  return Cdc().MarshalBinaryLengthPrefixed(msg);
}

Result<SignerMessagePtr> DecodeSignerMessage(platform::ByteView body) {
  // An empty body would decode as no message at all.
  if (body.empty()) return Err("UnmarshalBinaryBare cannot decode empty bytes");
  SignerMessagePtr msg;
  if (auto d = Cdc().UnmarshalBinaryBare(body, msg); !d) return std::unexpected(d.error());
  return msg;
}

Result<platform::Bytes> ReadSignerFrame(p2p::conn::NetConn& c) {
  p2p::conn::StreamRecordReader r{c};
  return p2p::conn::ReadLengthPrefixed(r, maxRemoteSignerMsgSize);
}

Result<SignerMessagePtr> ReadSignerMessage(p2p::conn::NetConn& c) {
  auto body = ReadSignerFrame(c);
  if (!body) return std::unexpected(body.error());
  return DecodeSignerMessage(*body);
}

Result<void> WriteSignerMessage(p2p::conn::NetConn& c, const SignerMessagePtr& msg) {
  auto bz = EncodeSignerMessage(msg);
  if (!bz) return std::unexpected(bz.error());
  return c.Write(*bz);
}

}  // namespace engine::privval
