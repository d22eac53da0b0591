// The remote signer's messages and their framing. The validator node and the signing process
// exchange registered Amino records behind the `SignerMessage` interface, each sent as the
// varint length of its encoding (prefix bytes and fields) followed by the encoding; a reader
// accepts at most `maxRemoteSignerMsgSize` bytes, the length prefix included.
//
// `InitCodec` builds the signer's codec once at start (the key kinds, then the messages; later
// calls do nothing); `Cdc` builds it on first use when nobody did. Afterwards it is only read,
// from any thread. The records are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/crypto/crypto.h"
#include "engine/p2p/conn/net_conn.h"
#include "engine/types/vote.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::privval {

inline constexpr size_t maxRemoteSignerMsgSize = 1024 * 10;

inline constexpr const char* PubKeyRequestAminoName = "zidudodaro/remotesigner/PubKeyRequest";
inline constexpr const char* PubKeyResponseAminoName = "zidudodaro/remotesigner/PubKeyResponse";
inline constexpr const char* SignVoteRequestAminoName = "zidudodaro/remotesigner/SignVoteRequest";
inline constexpr const char* SignedVoteResponseAminoName = "zidudodaro/remotesigner/SignedVoteResponse";
inline constexpr const char* SignProposalRequestAminoName = "zidudodaro/remotesigner/SignProposalRequest";
inline constexpr const char* SignedProposalResponseAminoName = "zidudodaro/remotesigner/SignedProposalResponse";
inline constexpr const char* PingRequestAminoName = "zidudodaro/remotesigner/PingRequest";
inline constexpr const char* PingResponseAminoName = "zidudodaro/remotesigner/PingResponse";

// No signing process connected within the wait: "endpoint connection timed out" (a time-out,
// and temporary: a later request may find one). Compare with Error::Is.
const platform::Error& ErrEndpointTimeout();

// The failures of the signer protocol, compared with Error::Is: "received unexpected response",
// "endpoint is not connected", "endpoint read timed out", "endpoint write timed out".
const platform::Error& ErrUnexpectedResponse();
const platform::Error& ErrNoConnection();
const platform::Error& ErrReadTimeout();
const platform::Error& ErrWriteTimeout();

// A refusal sent by the signing process in place of a result.
struct RemoteSignerError {
  int64_t Code = 0;
  std::string Description;

  // "signerEndpoint returned error #<code>: <description>".
  std::string Text() const;
  platform::Error ToError() const { return platform::Error(Text()); }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.RemoteSignerError", a::Field(1, "Code", &RemoteSignerError::Code),
                     a::Field(2, "Description", &RemoteSignerError::Description));
  }
};

struct SignerMessage : platform::amino::Registered {};
using SignerMessagePtr = std::shared_ptr<const SignerMessage>;

struct PubKeyRequest final : SignerMessage {
  static constexpr auto AminoFields() { return platform::amino::Fields("privval.PubKeyRequest"); }
};

struct PubKeyResponse final : SignerMessage {
  crypto::PubKeyPtr PubKey;
  std::shared_ptr<RemoteSignerError> Error;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.PubKeyResponse", a::Field(1, "PubKey", &PubKeyResponse::PubKey),
                     a::Field(2, "Error", &PubKeyResponse::Error));
  }
};

struct SignVoteRequest final : SignerMessage {
  std::shared_ptr<types::Vote> Vote;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.SignVoteRequest", a::Field(1, "Vote", &SignVoteRequest::Vote));
  }
};

struct SignedVoteResponse final : SignerMessage {
  std::shared_ptr<types::Vote> Vote;
  std::shared_ptr<RemoteSignerError> Error;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.SignedVoteResponse", a::Field(1, "Vote", &SignedVoteResponse::Vote),
                     a::Field(2, "Error", &SignedVoteResponse::Error));
  }
};

struct SignProposalRequest final : SignerMessage {
  std::shared_ptr<types::Proposal> Proposal;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.SignProposalRequest", a::Field(1, "Proposal", &SignProposalRequest::Proposal));
  }
};

struct SignedProposalResponse final : SignerMessage {
  std::shared_ptr<types::Proposal> Proposal;
  std::shared_ptr<RemoteSignerError> Error;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.SignedProposalResponse",
                     a::Field(1, "Proposal", &SignedProposalResponse::Proposal),
                     a::Field(2, "Error", &SignedProposalResponse::Error));
  }
};

struct PingRequest final : SignerMessage {
  static constexpr auto AminoFields() { return platform::amino::Fields("privval.PingRequest"); }
};

struct PingResponse final : SignerMessage {
  static constexpr auto AminoFields() { return platform::amino::Fields("privval.PingResponse"); }
};

// Registers the SignerMessage interface, then the eight kinds in protocol order.
void RegisterRemoteSignerMsg(platform::amino::Codec& cdc);

// The signer's codec: the key kinds, then the messages.
void InitCodec();
const platform::amino::Codec& Cdc();

// The framed encoding of a message (varint length, prefix bytes, fields).
platform::Result<platform::Bytes> EncodeSignerMessage(const SignerMessagePtr& msg);
// One frame body (prefix bytes and fields) back into a message; an empty body, trailing bytes,
// an unknown prefix or a kind that is no signer message fail.
platform::Result<SignerMessagePtr> DecodeSignerMessage(platform::ByteView body);

// Reads one whole frame from `c`: its body, or the connection's failure, or the size check's
// "read overflow, ..." (the frame's body is then left unread).
platform::Result<platform::Bytes> ReadSignerFrame(p2p::conn::NetConn& c);
// Reads and decodes one message.
platform::Result<SignerMessagePtr> ReadSignerMessage(p2p::conn::NetConn& c);
// Encodes and writes one message.
platform::Result<void> WriteSignerMessage(p2p::conn::NetConn& c, const SignerMessagePtr& msg);

}  // namespace engine::privval
