#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/conn/secret_connection.h"
#include "engine/privval/signer_client.h"
#include "engine/privval/signer_endpoint.h"
#include "engine/privval/signer_messages.h"
#include "engine/privval/test_util.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/encoding/hex.h"

namespace engine::privval {
namespace {

namespace fs = std::filesystem;
using crypto::ed25519::GenPrivKey;
using crypto::ed25519::PrivKeyEd25519;
using p2p::conn::NetConnPtr;
using platform::Bytes;
using platform::concurrency::CondVar;
using platform::concurrency::Mutex;
using platform::concurrency::ScopedLock;
using platform::encoding::HexDecode;
using platform::encoding::HexEncodeUpper;
using fixtures::MakeProposal;
using fixtures::MakeVote;
using fixtures::TempDir;
using types::SignedMsgType;

constexpr const char* kChain = "signer-chain";

std::string Hex(const Bytes& b) { return HexEncodeUpper(b); }
Bytes Unhex(const std::string& s) { return *HexDecode(s); }

// What a test signing process does with one request: the bytes it writes back (as they are),
// and whether it then hangs up.
struct Reply {
  Bytes bytes;
  bool close = false;
};
using Serve = std::function<Reply(const SignerMessagePtr&)>;

Reply Answer(SignerMessagePtr m) { return {*EncodeSignerMessage(m), false}; }

// The signing process of the tests: dials the node's address again after every lost
// connection until it is stopped, proves its key over TCP, and answers each request through
// `serve`.
class TestSigner {
 public:
  TestSigner(std::string protocol, std::string address, PrivKeyEd25519 key, Serve serve)
      : protocol_(std::move(protocol)), address_(std::move(address)), key_(std::move(key)), serve_(std::move(serve)) {
    thread_ = platform::concurrency::Thread("test-signer", [this] { Run(); });
  }
  ~TestSigner() { Stop(); }

  void Stop() {
    {
      ScopedLock l(mu_);
      stop_ = true;
      if (conn_) (void)conn_->Close();
    }
    cv_.NotifyAll();
    thread_.Join();
  }
  // Connections whose handshake completed, and those the node ended.
  int Handshakes() {
    ScopedLock l(mu_);
    return handshakes_;
  }
  int Ended() {
    ScopedLock l(mu_);
    return ended_;
  }
  // Waits until `n` connections have ended; false after `limit`, which only guards against a
  // hang.
  bool WaitEnded(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ScopedLock l(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + limit, [&] { return ended_ >= n; });
  }

 private:
  platform::Result<NetConnPtr> Dial() {
    if (protocol_ == "tcp") return p2p::conn::DialTcp(address_, std::chrono::seconds(2));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return platform::Err("dial unix: refused");
    }
    return NetConnPtr(std::make_shared<p2p::conn::TcpConn>(fd));
  }

  bool Stopping() {
    ScopedLock l(mu_);
    return stop_;
  }

  void Run() {
    while (!Stopping()) {
      auto raw = Dial();
      if (!raw) {
        // Not listening (yet, or any more): try again shortly unless stopped.
        ScopedLock l(mu_);
        cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(20), [&] { return stop_; });
        continue;
      }
      NetConnPtr conn = *raw;
      {
        ScopedLock l(mu_);
        if (stop_) return;
        conn_ = conn;  // so that Stop can end a handshake that waits for an accept
      }
      if (protocol_ == "tcp") {
        auto sc = p2p::conn::SecretConnection::Make(conn, key_);
        if (sc) conn = *sc;
        else conn = nullptr;
      }
      if (conn) {
        {
          ScopedLock l(mu_);
          conn_ = conn;
          ++handshakes_;
          if (stop_) (void)conn->Close();
        }
        for (;;) {
          auto m = ReadSignerMessage(*conn);
          if (!m) break;
          Reply r = serve_(*m);
          if (!r.bytes.empty() && !conn->Write(r.bytes)) break;
          if (r.close) {
            (void)conn->Close();
            break;
          }
        }
      }
      {
        ScopedLock l(mu_);
        conn_.reset();
        ++ended_;
      }
      cv_.NotifyAll();
    }
  }

  const std::string protocol_, address_;
  const PrivKeyEd25519 key_;
  const Serve serve_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  NetConnPtr conn_ GUARDED_BY(mu_);
  int handshakes_ GUARDED_BY(mu_) = 0;
  int ended_ GUARDED_BY(mu_) = 0;
  platform::concurrency::Thread thread_;
};

// A response of kind `Resp` to one signing request: the signed record in `field`, or the file
// private validator's refusal as the signer's error.
template <class Resp, class Record>
Reply SignedReply(const Record& request, std::shared_ptr<Record> Resp::*field,
                  const std::function<platform::Result<void>(Record&)>& sign) {
  auto r = std::make_shared<Resp>();
  Record rec = request;
  if (auto s = sign(rec); s) (*r).*field = std::make_shared<Record>(rec);
  else r->Error = std::make_shared<RemoteSignerError>(RemoteSignerError{1, s.error().Text()});
  return Answer(r);
}

// Serves requests from a file private validator, which alone decides what may be signed.
// `pv` belongs to the signer's thread while it runs.
Serve FilePVServer(FilePV& pv) {
  return [&pv](const SignerMessagePtr& m) -> Reply {
    if (dynamic_cast<const PingRequest*>(m.get())) return Answer(std::make_shared<PingResponse>());
    if (dynamic_cast<const PubKeyRequest*>(m.get())) {
      auto r = std::make_shared<PubKeyResponse>();
      r->PubKey = pv.GetPubKey();
      return Answer(r);
    }
    if (const auto* req = dynamic_cast<const SignVoteRequest*>(m.get())) {
      return SignedReply<SignedVoteResponse, types::Vote>(*req->Vote, &SignedVoteResponse::Vote,
                                                          [&](types::Vote& v) { return pv.SignVote(kChain, v); });
    }
    if (const auto* req = dynamic_cast<const SignProposalRequest*>(m.get())) {
      return SignedReply<SignedProposalResponse, types::Proposal>(
          *req->Proposal, &SignedProposalResponse::Proposal,
          [&](types::Proposal& p) { return pv.SignProposal(kChain, p); });
    }
    return {};
  };
}

Bytes Encoded(const types::Vote& v) { return types::PlainCdc().MustMarshalBinaryBare(v); }
Bytes Encoded(const types::Proposal& p) { return types::PlainCdc().MustMarshalBinaryBare(p); }

// ---------------------------------------------------------------------------------------------
// Messages on the wire.

TEST(SignerMessages, FramesAreByteExact) {
  InitCodec();
  // Prefix bytes, each the rule's result for the registered name (SHA-256 of the name, zero
  // bytes skipped, three disambiguation bytes, zero bytes skipped, four prefix bytes):
  //   PubKeyRequest 1A31DAE1, PubKeyResponse EDF0ADBA, SignVoteRequest 060CD46F,
  //   SignedVoteResponse 88686483, SignProposalRequest 1D68A413,
  //   SignedProposalResponse 2585B718, PingRequest 7020BEB0, PingResponse 82E17D53,
  //   and the ed25519 public key B9DE5CAB.
  std::array<uint8_t, 32> keyBytes{};
  for (size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<uint8_t>(i);
  auto withKey = std::make_shared<PubKeyResponse>();
  withKey->PubKey = std::make_shared<crypto::ed25519::PubKeyEd25519>(keyBytes);
  auto refusal = std::make_shared<PubKeyResponse>();
  refusal->Error = std::make_shared<RemoteSignerError>(RemoteSignerError{1, "x"});

  FilePV pv = GenFilePV("", "");
  types::Vote vote = MakeVote(pv, SignedMsgType::kPrecommit, 5, 1);
  vote.Signature = Bytes(64, 0xAB);
  const std::string voteHex = Hex(Encoded(vote));
  auto voteReq = std::make_shared<SignVoteRequest>();
  voteReq->Vote = std::make_shared<types::Vote>(vote);
  auto signedVote = std::make_shared<SignedVoteResponse>();
  signedVote->Vote = voteReq->Vote;
  auto voteRefused = std::make_shared<SignedVoteResponse>();
  voteRefused->Error = std::make_shared<RemoteSignerError>(RemoteSignerError{2, "no"});

  types::Proposal proposal = MakeProposal(3, 0);
  const std::string propHex = Hex(Encoded(proposal));
  auto propReq = std::make_shared<SignProposalRequest>();
  propReq->Proposal = std::make_shared<types::Proposal>(proposal);
  auto signedProp = std::make_shared<SignedProposalResponse>();
  signedProp->Proposal = propReq->Proposal;

  auto len = [](size_t n) {  // an unsigned varint
    Bytes b;
    for (; n >= 0x80; n >>= 7) b.push_back(static_cast<uint8_t>(n | 0x80));
    b.push_back(static_cast<uint8_t>(n));
    return Hex(b);
  };
  const size_t voteLen = Encoded(vote).size(), propLen = Encoded(proposal).size();
  ASSERT_GE(voteLen, 128u);  // two-byte lengths inside, as for every real vote
  const struct {
    const char* name;
    SignerMessagePtr msg;
    std::string frame;
  } cases[] = {
      {"PubKeyRequest", std::make_shared<PubKeyRequest>(), "041A31DAE1"},
      {"PingRequest", std::make_shared<PingRequest>(), "047020BEB0"},
      {"PingResponse", std::make_shared<PingResponse>(), "0482E17D53"},
      {"PubKeyResponse with a key", withKey,
       "2BEDF0ADBA0A25B9DE5CAB20000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
      {"PubKeyResponse with an error", refusal, "0BEDF0ADBA120508011201" "78"},
      {"SignVoteRequest", voteReq, len(voteLen + 7) + "060CD46F0A" + len(voteLen) + voteHex},
      {"SignedVoteResponse", signedVote, len(voteLen + 7) + "886864830A" + len(voteLen) + voteHex},
      {"SignedVoteResponse with an error", voteRefused, "0C8868648312060802120" "26E6F"},
      {"SignProposalRequest", propReq, len(propLen + 6) + "1D68A4130A" + len(propLen) + propHex},
      {"SignedProposalResponse", signedProp, len(propLen + 6) + "2585B7180A" + len(propLen) + propHex},
  };
  for (const auto& c : cases) {
    auto bz = EncodeSignerMessage(c.msg);
    ASSERT_TRUE(bz) << c.name << ": " << bz.error().Text();
    EXPECT_EQ(Hex(*bz), c.frame) << c.name;
    // And back: the same kind, which encodes to the same frame.
    const size_t prefixLen = (*bz)[0] & 0x80 ? 2 : 1;
    auto back = DecodeSignerMessage(platform::ByteView(*bz).subspan(prefixLen));
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(typeid(**back), typeid(*c.msg)) << c.name;
    EXPECT_EQ(Hex(*EncodeSignerMessage(*back)), c.frame) << c.name;
  }
  EXPECT_EQ(RemoteSignerError({7, "refused"}).Text(), "signerEndpoint returned error #7: refused");
}

// A proposal whose type or POL round is explicitly 0 (a proposal re-proposing the block locked
// in round 0) is written without the field; reading it back must give 0 again, not the
// initial values a proposal made in code starts from, or the signed bytes change.
TEST(SignerMessages, ExplicitZerosSurviveTheRoundTrip) {
  InitCodec();
  const struct {
    const char* name;
    const char* body;  // prefix bytes and fields, without the frame's length
    types::SignedMsgType type;
    int64_t polRound;
  } cases[] = {
      {"type 0", "2585B7180A0408001005", types::SignedMsgType{0}, 0},
      {"POL round 0", "2585B7180A06082010052000", types::SignedMsgType::kProposal, 0},
      {"proposal, POL round -1", "2585B7180A0D082020FFFFFFFFFFFFFFFFFF01",
       types::SignedMsgType::kProposal, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = DecodeSignerMessage(Unhex(c.body));
    ASSERT_TRUE(msg) << msg.error().Text();
    auto* resp = dynamic_cast<const SignedProposalResponse*>(msg->get());
    ASSERT_NE(resp, nullptr);
    ASSERT_NE(resp->Proposal, nullptr);
    EXPECT_EQ(resp->Proposal->Type, c.type);
    EXPECT_EQ(resp->Proposal->POLRound, c.polRound);
    auto again = EncodeSignerMessage(*msg);
    ASSERT_TRUE(again);
    auto back = DecodeSignerMessage(platform::ByteView(*again).subspan(1));
    ASSERT_TRUE(back);
    auto* resp2 = dynamic_cast<const SignedProposalResponse*>(back->get());
    ASSERT_NE(resp2, nullptr);
    EXPECT_EQ(resp2->Proposal->Type, c.type);
    EXPECT_EQ(resp2->Proposal->POLRound, c.polRound);
    EXPECT_EQ(Hex(*EncodeSignerMessage(*back)), Hex(*again));
  }
  // A proposal signed with POL round 0 keeps its sign bytes through the signer's messages.
  types::Proposal p = MakeProposal(3, 1);
  p.POLRound = 0;
  auto req = std::make_shared<SignProposalRequest>();
  req->Proposal = std::make_shared<types::Proposal>(p);
  auto frame = EncodeSignerMessage(req);
  ASSERT_TRUE(frame);
  const size_t prefixLen = (*frame)[0] & 0x80 ? 2 : 1;
  auto got = DecodeSignerMessage(platform::ByteView(*frame).subspan(prefixLen));
  ASSERT_TRUE(got);
  auto* gotReq = dynamic_cast<const SignProposalRequest*>(got->get());
  ASSERT_NE(gotReq, nullptr);
  EXPECT_EQ(gotReq->Proposal->POLRound, 0);
  EXPECT_EQ(Hex(gotReq->Proposal->SignBytes("test-chain")), Hex(p.SignBytes("test-chain")));
}

// A socket end whose peer has written `bytes` and hung up.
NetConnPtr Fed(const Bytes& bytes) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(::write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(sv[1]);
  return std::make_shared<p2p::conn::TcpConn>(sv[0]);
}

TEST(SignerMessages, BadFramesFailCleanly) {
  const Bytes ping = *EncodeSignerMessage(std::make_shared<PingRequest>());
  Bytes oversized = Unhex("81500000");  // declares 10241 bytes
  Bytes keyInsteadOfMessage = Unhex("25B9DE5CAB20");
  keyInsteadOfMessage.resize(6 + 32, 1);
  const struct {
    const char* name;
    Bytes input;
    const char* error;
  } cases[] = {
      {"nothing", {}, "EOF"},
      {"truncated body", Bytes(ping.begin(), ping.end() - 1), "unexpected EOF"},
      {"truncated length", Unhex("80"), "EOF"},
      {"oversized", oversized, "read overflow, maxSize is 10240 but this amino binary object is 10241 bytes"},
      {"over the limit with its prefix", Unhex("FF4F"),
       "read overflow, maxSize is 10240 but this length-prefixed amino binary object is 2+10239 bytes"},
      {"empty body", Unhex("00"), "cannot decode empty bytes"},
      {"short prefix", Unhex("03FFFFFF"), "bz too short to read prefix bytes"},
      {"unknown prefix", Unhex("0401020304"), "unrecognized prefix bytes 01020304"},
      {"a key, not a message", keyInsteadOfMessage, "does not implement interface"},
      {"field of the wrong type", Unhex("07EDF0ADBA080102"), "PubKey"},
  };
  for (const auto& c : cases) {
    auto conn = Fed(c.input);
    auto m = ReadSignerMessage(*conn);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << c.name << ": " << m.error().Text();
  }
  // The largest frame the reader takes: 10240 bytes with the prefix.
  Bytes big = Unhex("FE4F");
  big.resize(10240, 0);
  auto m = ReadSignerMessage(*Fed(big));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text().find("read overflow"), std::string::npos) << m.error().Text();
}

// ---------------------------------------------------------------------------------------------
// Listen addresses and listeners.

constexpr ListenerTimeouts kShortAccept{std::chrono::milliseconds(100), std::chrono::seconds(5)};

TEST(SignerListener, ListenAddresses) {
  const auto key = GenPrivKey().PubKey();
  TempDir dir;
  const struct {
    std::string addr;
    crypto::PubKeyPtr key;
    const char* error;  // null: listens
  } cases[] = {
      {"tcp://127.0.0.1:0", key, nullptr},
      {"127.0.0.1:0", key, nullptr},  // no "://": TCP
      {"unix://" + dir.File("s.sock"), nullptr, nullptr},
      {"tcp4://127.0.0.1:0", key, "wrong listen address: expected either 'tcp' or 'unix' protocols, got tcp4"},
      {"udp://127.0.0.1:0", key, "listen udp: unknown network udp"},
      {"tcp://127.0.0.1:0", nullptr, "needs the signing process's public key"},
      {"tcp://nonsense", key, "listen tcp nonsense: invalid address"},
  };
  for (const auto& c : cases) {
    auto ep = NewSignerListener(c.addr, nullptr, c.key);
    if (!c.error) {
      EXPECT_TRUE(ep) << c.addr << ": " << ep.error().Text();
      continue;
    }
    ASSERT_FALSE(ep) << c.addr;
    EXPECT_NE(ep.error().Text().find(c.error), std::string::npos) << c.addr << ": " << ep.error().Text();
  }
  EXPECT_FALSE(fs::exists(dir.File("s.sock")));  // the endpoint that held it is gone
}

// Accepting waits for the accept time-out and no longer, and a close wakes a waiting accept.
TEST(SignerListener, AcceptEndsAtItsTimeOutOrClose) {
  TempDir dir;
  auto tcp = p2p::conn::TcpListener::Listen("127.0.0.1:0");
  auto unix = p2p::conn::TcpListener::ListenUnix(dir.File("a.sock"));
  ASSERT_TRUE(tcp && unix);
  std::unique_ptr<SignerConnListener> listeners[] = {
      std::make_unique<TCPListener>(std::move(*tcp), GenPrivKey(), GenPrivKey().PubKey(), kShortAccept),
      std::make_unique<UnixListener>(std::move(*unix), kShortAccept)};
  for (auto& l : listeners) {
    auto timedOut = l->Accept();
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().Is(p2p::conn::ErrTimeout())) << timedOut.error().Text();
    EXPECT_TRUE(IsNetError(timedOut.error()));
  }
  EXPECT_TRUE(fs::exists(dir.File("a.sock")));
  auto patientUnix = p2p::conn::TcpListener::ListenUnix(dir.File("b.sock"));
  ASSERT_TRUE(patientUnix);
  UnixListener patient(std::move(*patientUnix), ListenerTimeouts{std::chrono::minutes(5), std::chrono::minutes(5)});
  platform::Result<NetConnPtr> accepted = platform::Err("not run");
  platform::concurrency::Thread waiter("accept", [&] { accepted = patient.Accept(); });
  patient.Close();
  waiter.Join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(p2p::conn::ErrClosed())) << accepted.error().Text();
  EXPECT_FALSE(fs::exists(dir.File("b.sock")));  // closing removes the socket file
}

// ---------------------------------------------------------------------------------------------
// The client against signing processes over real sockets.

constexpr ListenerTimeouts kPatient{std::chrono::seconds(5), std::chrono::seconds(5)};
constexpr ListenerTimeouts kShort{std::chrono::milliseconds(250), std::chrono::milliseconds(250)};

struct Node {
  std::unique_ptr<SignerClient> client;
  std::string protocol, address;
};

Node StartNode(const std::string& protocol, const TempDir& dir, crypto::PubKeyPtr signerKey,
               ListenerTimeouts timeouts = kPatient) {
  InitCodec();
  std::string addr = protocol == "unix" ? "unix://" + dir.File("signer.sock") : "tcp://127.0.0.1:0";
  auto ep = NewSignerListener(addr, nullptr, std::move(signerKey), timeouts);
  EXPECT_TRUE(ep) << ep.error().Text();
  std::string address = (*ep)->ListenAddr();
  auto client = NewSignerClient(*ep);
  EXPECT_TRUE(client) << client.error().Text();
  return {std::move(*client), protocol, address};
}

class SignerOverSocket : public ::testing::TestWithParam<const char*> {};

TEST_P(SignerOverSocket, SignsThroughTheFilePV) {
  TempDir dir;
  FilePV pv = GenFilePV(dir.File("key.json"), dir.File("state.json"));
  const auto pubKey = pv.GetPubKey();
  const PrivKeyEd25519 signerKey = GenPrivKey();
  Node node = StartNode(GetParam(), dir, signerKey.PubKey());
  TestSigner signer(node.protocol, node.address, signerKey, FilePVServer(pv));

  ASSERT_TRUE(node.client->WaitForConnection(std::chrono::seconds(5)));
  auto got = node.client->GetPubKey();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Equals(*pubKey));
  EXPECT_TRUE(node.client->Ping());

  types::Vote vote = MakeVote(pv, SignedMsgType::kPrevote, 1, 0);
  ASSERT_TRUE(node.client->SignVote(kChain, vote));
  EXPECT_TRUE(vote.Verify(kChain, *pubKey));
  // The signature was recorded before it left the signing process.
  EXPECT_NE(fixtures::ReadAll(dir.File("state.json")).find("\"height\": \"1\""), std::string::npos);

  // The same vote again, and the same vote at a later time: the recorded signature, with the
  // recorded time-stamp.
  types::Vote again = MakeVote(pv, SignedMsgType::kPrevote, 1, 0, 1, 1600000099);
  ASSERT_TRUE(node.client->SignVote(kChain, again));
  EXPECT_EQ(again.Signature, vote.Signature);
  EXPECT_EQ(again.Timestamp, vote.Timestamp);

  // Another block at the same step: refused by the file private validator, and the caller's
  // vote is left as it was.
  types::Vote other = MakeVote(pv, SignedMsgType::kPrevote, 1, 0, 2);
  const Bytes before = Encoded(other);
  auto refused = node.client->SignVote(kChain, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "signerEndpoint returned error #1: error signing vote: conflicting data");
  EXPECT_EQ(Encoded(other), before);

  types::Proposal proposal = MakeProposal(1, 1);
  ASSERT_TRUE(node.client->SignProposal(kChain, proposal));
  EXPECT_TRUE(pubKey->VerifyBytes(proposal.SignBytes(kChain), proposal.Signature));
  types::Proposal back = MakeProposal(1, 0);
  auto regression = node.client->SignProposal(kChain, back);
  ASSERT_FALSE(regression);
  EXPECT_NE(regression.error().Text().find("round regression"), std::string::npos) << regression.error().Text();

  // Closing the client drops the connection; the next request waits for the signing process to
  // come back.
  node.client->Close();
  types::Vote precommit = MakeVote(pv, SignedMsgType::kPrecommit, 1, 1);
  ASSERT_TRUE(node.client->SignVote(kChain, precommit));
  EXPECT_TRUE(precommit.Verify(kChain, *pubKey));
  EXPECT_GE(signer.Handshakes(), 2);

  signer.Stop();
  ASSERT_TRUE(node.client->Endpoint()->Stop());
  if (node.protocol == "unix") {
    EXPECT_FALSE(fs::exists(node.address));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SignerOverSocket, ::testing::Values("tcp", "unix"));

TEST(SignerClient, RefusesASignerWithAnotherKey) {
  TempDir dir;
  FilePV pv = GenFilePV(dir.File("key.json"), dir.File("state.json"));
  const PrivKeyEd25519 expected = GenPrivKey(), rogue = GenPrivKey();
  Node node = StartNode("tcp", dir, expected.PubKey(), kShort);
  TestSigner signer(node.protocol, node.address, rogue, FilePVServer(pv));
  // The rogue signer completes handshakes, and the node hangs up on each of them.
  while (signer.Ended() < 2) {
    ASSERT_FALSE(node.client->IsConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(node.client->GetPubKey(), nullptr);
  types::Vote vote = MakeVote(pv, SignedMsgType::kPrevote, 1, 0);
  EXPECT_FALSE(node.client->SignVote(kChain, vote));
  EXPECT_TRUE(vote.Signature.empty());
  signer.Stop();
  EXPECT_EQ(pv.LastSignState.Height, 0);  // nothing reached the file private validator
}

TEST(SignerClient, NoSignerTimesOut) {
  TempDir dir;
  Node node = StartNode("tcp", dir, GenPrivKey().PubKey(), kShort);
  EXPECT_EQ(node.client->GetPubKey(), nullptr);
  FilePV pv = GenFilePV("", "");
  types::Vote vote = MakeVote(pv, SignedMsgType::kPrevote, 1, 0);
  auto r = node.client->SignVote(kChain, vote);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEndpointTimeout())) << r.error().Text();
  auto w = node.client->WaitForConnection(std::chrono::milliseconds(50));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrEndpointTimeout()));
}

// A signing process that answers pings and the public key properly and sign requests as told.
Serve Scripted(FilePV& pv, std::function<Reply()> onSign) {
  Serve good = FilePVServer(pv);
  return [good, onSign](const SignerMessagePtr& m) -> Reply {
    if (dynamic_cast<const SignVoteRequest*>(m.get())) return onSign();
    return good(m);
  };
}

TEST(SignerClient, MisbehavingSignerFailsOnlyItsRequest) {
  auto withError = std::make_shared<SignedVoteResponse>();
  withError->Error = std::make_shared<RemoteSignerError>(RemoteSignerError{7, "refused"});
  Bytes oversized = Unhex("81A001");  // declares 20481 bytes
  oversized.resize(3 + 20481, 0);
  const struct {
    const char* name;
    std::function<Reply()> reply;
    const char* error;  // a part of the error's text
    bool keepsConnection;
  } cases[] = {
      {"reply of another kind", [] { return Answer(std::make_shared<PingResponse>()); },
       "received unexpected response", true},
      {"refusal", [=] { return Answer(withError); }, "signerEndpoint returned error #7: refused", true},
      {"reply without a vote", [] { return Answer(std::make_shared<SignedVoteResponse>()); },
       "received unexpected response", true},
      {"garbage", [] { return Reply{Unhex("03FFFFFF"), false}; }, "bz too short to read prefix bytes", true},
      {"oversized reply", [=] { return Reply{oversized, false}; }, "read overflow", false},
      {"hangs up", [] { return Reply{{}, true}; }, "", false},
      {"silence", [] { return Reply{}; }, "endpoint read timed out", false},
      {"half a reply", [] { return Reply{Unhex("0488"), true}; }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FilePV pv = GenFilePV(dir.File("key.json"), dir.File("state.json"));
    const PrivKeyEd25519 signerKey = GenPrivKey();
    // Time-outs that a loaded machine's replies and pings never reach: a ping that timed out
    // would start a second connection in the cases that must keep the first. Only "silence"
    // waits them out.
    Node node = StartNode("tcp", dir, signerKey.PubKey(), kPatient);
    TestSigner signer(node.protocol, node.address, signerKey, Scripted(pv, c.reply));
    while (!node.client->GetPubKey()) {
    }
    types::Vote vote = MakeVote(pv, SignedMsgType::kPrevote, 1, 0);
    const Bytes before = Encoded(vote);
    auto r = node.client->SignVote(kChain, vote);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    if (std::string(c.name) == "silence") {
      EXPECT_TRUE(r.error().Is(ErrReadTimeout()));
    }
    EXPECT_EQ(Encoded(vote), before);
    if (!c.keepsConnection) {
      // The node hung up on the signer. Its client dials back by itself (the pings ask for a
      // connection), so by now it may be connected again: the ended connection is the sign.
      EXPECT_TRUE(signer.WaitEnded(1));
    }
    // The node goes on: the public key still comes, over the same or a new connection.
    auto key = node.client->GetPubKey();
    while (!key) key = node.client->GetPubKey();
    EXPECT_TRUE(key->Equals(*pv.GetPubKey()));
    if (c.keepsConnection) {
      EXPECT_EQ(signer.Handshakes(), 1);
    }
  }
}

TEST(SignerEndpoint, StopsWithATaskInEveryState) {
  // Stopped while a signing process is connected, while none is, and without ever starting.
  TempDir dir;
  FilePV pv = GenFilePV(dir.File("key.json"), dir.File("state.json"));
  const PrivKeyEd25519 signerKey = GenPrivKey();
  {
    Node node = StartNode("unix", dir, nullptr, kShort);
    TestSigner signer(node.protocol, node.address, signerKey, FilePVServer(pv));
    ASSERT_TRUE(node.client->WaitForConnection(std::chrono::seconds(5)));
    ASSERT_TRUE(node.client->Endpoint()->Stop());
    EXPECT_FALSE(node.client->IsConnected());
    EXPECT_FALSE(node.client->Endpoint()->SendRequest(std::make_shared<PingRequest>()));
  }
  {
    Node node = StartNode("tcp", dir, signerKey.PubKey(), kPatient);
    ASSERT_TRUE(node.client->Endpoint()->Stop());
  }
  auto idle = NewSignerListener("tcp://127.0.0.1:0", nullptr, signerKey.PubKey());
  ASSERT_TRUE(idle);
}

}  // namespace
}  // namespace engine::privval
