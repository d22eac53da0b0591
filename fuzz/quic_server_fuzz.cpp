// Datagrams from the network into a real QUIC server on a UDP socket of 127.0.0.1, the way a
// peer's reach it: through the socket's packet handler map, to the server (unknown connection
// IDs) or to a session. The fuzzer is the client: it does the TLS handshake with the server
// itself (its own handshake driver, packets sealed by hand), so that it holds the 1-RTT keys
// and can send arbitrary frames in authentic packets to a session whose handshake completed:
// the session's frame handling, acknowledgement processing, streams map, connection IDs and
// flow control all run on what the fuzzer chose. The first byte picks what the rest is:
//   even:        frames of a 1-RTT packet to the established session;
//   1 mod 4:     a datagram sent as it is (forged headers, unknown versions, truncations);
//   3 mod 4:     the payload of an Initial sealed with the genuine keys of a fresh
//                destination ID (the next 8 bytes), so that the server makes a session and its
//                handshake-level frame handling runs.
// After each input the fuzzer waits until the server has served it: an unknown-version probe
// behind it is answered by the server's one queue, and an established session's run loop has
// turned once more. A session that closed (most garbage is a protocol violation) is replaced by
// a new handshake. Nothing may crash, hang or leak.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/net/udp.h"
#include "quic/crypto_stream.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/utils/reader.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/libp2ptls/certificate.h"
#include "quic/packet_unpacker.h"
#include "quic/server.h"

#include "libfuzzer_flags.h"
#include "quic_packets.h"

namespace {

using namespace quic;
using namespace quic::protocol;
using platform::concurrency::ExecutorPool;
using platform::concurrency::RunSync;
using platform::net::UdpEndpoint;
using platform::net::UdpSocket;
using Clock = std::chrono::steady_clock;
using quic::fuzzing::Check;
using quic::fuzzing::SealLong;
using quic::fuzzing::SealShort;

p2p::core::crypto::PrivKeyPtr HostKey() {
  auto kp = p2p::core::crypto::GenerateKeyPair(1, 0);
  Check(kp.has_value(), "host key");
  return kp->first;
}

handshake::TLSConfig TlsFor(const p2p::core::crypto::PrivKeyPtr& key,
                            const p2p::core::crypto::PrivKeyPtr& expected = nullptr) {
  handshake::TLSConfig c;
  auto id = libp2ptls::NewIdentity(key);
  Check(id.has_value(), "identity");
  c.identity = *id;
  if (expected) c.expectedPeer = *p2p::core::peer::IDFromPrivateKey(*expected);
  return c;
}

// Frames taken from a crypto stream, padded so that the sealed packet has a sample to protect
// its header with (and, for a client's Initial, to the 1200 bytes a server demands).
Bytes CryptoPayload(cryptoStream& s, size_t padTo) {
  Bytes p;
  while (s.HasData()) {
    auto f = s.PopCryptoFrame(1000);
    if (!f) break;
    if (!f->Write(p, VersionTLS)) break;
  }
  if (p.size() < padTo) p.resize(padTo, 0);
  return p;
}

struct Runner final : handshake::handshakeRunner {
  bool complete = false;
  bool failed = false;
  void OnReceivedParams(ByteView) override {}
  void OnHandshakeComplete() override { complete = true; }
  void OnError(const Error&) override { failed = true; }
  void DropKeys(EncryptionLevel) override {}
};

// The fuzzer's side of one connection: its handshake driver and the keys it ended with.
struct ClientConn {
  ConnectionID dcid, scid, serverID;
  std::unique_ptr<cryptoStreamImpl> initial = newCryptoStream(), hs = newCryptoStream(), oneRTT = newCryptoStream();
  congestion::RTTStats rtt;
  Runner runner;
  std::unique_ptr<handshake::cryptoSetup> cs;
  std::unique_ptr<cryptoStreamManager> streams;
  PacketNumber initialPN = 0, hsPN = 0, appPN = 0;
  std::shared_ptr<quicSession> server;  // the server's session, once accepted
};

ConnectionID RandomID(uint64_t n) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i)) ^ static_cast<uint8_t>(0x5a + i);
  return ConnectionID(b);
}

class Harness {
 public:
  Harness() {
    auto ss = UdpSocket::Bind(UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
    Check(ss.has_value(), "server socket");
    serverSock_ = *ss;
    serverConn_ = newUDPPacketConn(serverSock_);
    auto cs = UdpSocket::Bind(UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
    Check(cs.has_value(), "client socket");
    sock_ = *cs;
    conf_.AcceptToken = [](const Addr&, const std::optional<Token>&) { return true; };
    conf_.HandshakeTimeout = std::chrono::seconds(2);
    conf_.IdleTimeout = std::chrono::seconds(60);
    serverTls_ = TlsFor(serverKey_);
    clientTls_ = TlsFor(clientKey_, serverKey_);
    auto s = Listen(serverConn_, &serverTls_, &conf_);
    Check(s.has_value(), "listen");
    server_ = *s;
    to_ = serverSock_->LocalEndpoint();
  }

  // Ends the server, its sessions and the socket's read loop before the process's leak check,
  // which would otherwise count the buffer of the read still pending as lost.
  void Close() {
    if (conn_ && conn_->server) (void)conn_->server->Close();
    conn_.reset();
    (void)server_->Close();
    (void)getMultiplexer().CloseConn(*serverConn_);
    sock_->Close();
  }

  void Send(ByteView d) { (void)sock_->TrySendTo(d, to_); }

  // Serves datagrams from the server until `until` says stop or the time is up; hands each to
  // `each`.
  template <class F>
  void Receive(std::chrono::milliseconds wait, F&& each) {
    const auto end = Clock::now() + wait;
    Bytes buf(2048);
    while (Clock::now() < end) {
      auto r = RunSync(ExecutorPool::Network().Executor(), sock_->ReceiveFrom(buf, end));
      if (!r) return;
      if (each(ByteView(buf.data(), r->first))) return;
    }
  }

  // Sends an Initial of an unknown version and waits for its Version Negotiation: the server
  // serves unknown datagrams one at a time, so what came before it has been served.
  void Barrier() {
    Bytes probe = {0xc3, 0x0a, 0x1a, 0x2a, 0x3a, 8, 9, 9, 9, 9, 9, 9, 9, 9, 8, 7, 7, 7, 7, 7, 7, 7, 7, 0};
    probe.resize(1200, 0);
    Send(probe);
    Receive(std::chrono::milliseconds(2000), [](ByteView d) { return wire::IsVersionNegotiationPacket(d); });
  }

  // A completed handshake with the server, or none when the server would not complete one.
  bool Connect() {
    conn_ = std::make_unique<ClientConn>();
    ClientConn& c = *conn_;
    c.dcid = RandomID(++ids_);
    c.scid = RandomID(++ids_);
    handshake::TransportParameters tp;
    tp.InitialMaxStreamDataBidiLocal = tp.InitialMaxStreamDataBidiRemote = tp.InitialMaxStreamDataUni = 1 << 20;
    tp.InitialMaxData = 1 << 21;
    tp.IdleTimeout = std::chrono::seconds(60);
    tp.MaxBidiStreamNum = 100;
    tp.MaxUniStreamNum = 100;
    tp.MaxAckDelay = std::chrono::milliseconds(26);
    tp.AckDelayExponent = 3;
    tp.DisableMigration = true;
    tp.ActiveConnectionIDLimit = 4;
    const auto addr = serverSock_->LocalEndpoint();
    auto cs = handshake::NewCryptoSetupClient(c.initial.get(), c.hs.get(), c.oneRTT.get(), c.dcid,
                                              addr.address().to_string() + ":" + std::to_string(addr.port()), tp,
                                              &c.runner, clientTls_, &c.rtt, utils::DefaultLogger());
    if (!cs) return false;
    c.cs = std::move(*cs);
    c.streams = std::make_unique<cryptoStreamManager>(c.cs.get(), c.initial.get(), c.hs.get(), c.oneRTT.get());
    c.cs->RunHandshake();
    auto is = c.cs->GetInitialSealer();
    if (!is) return false;
    Send(SealLong(**is, PacketTypeInitial, c.dcid, c.scid, c.initialPN++, CryptoPayload(*c.initial, 1200)));
    packetUnpacker unpacker(c.cs.get(), VersionTLS);
    wire::FrameParser fp(VersionTLS);
    Receive(std::chrono::milliseconds(3000), [&](ByteView d) {
      Bytes dg(d.begin(), d.end());
      ByteView rest(dg);
      while (!rest.empty()) {
        auto p = wire::ParsePacket(rest, c.scid.Len());
        if (!p || p->packet.empty()) break;
        const size_t off = static_cast<size_t>(p->packet.data() - dg.data());
        auto u = unpacker.Unpack(p->hdr, Clock::now(), std::span<uint8_t>(dg.data() + off, p->packet.size()));
        rest = p->rest;
        // Packets of earlier connections still arrive (retransmissions, closes): only one that
        // opens with this connection's keys names the server's connection ID.
        if (u && p->hdr.IsLongHeader && c.serverID.Len() == 0) c.serverID = p->hdr.SrcConnectionID;
        if (!u) continue;
        utils::Reader rd(u->data);
        for (int i = 0; i < 64; ++i) {
          auto f = fp.ParseNext(rd, u->encryptionLevel);
          if (!f || !*f) break;
          if ((*f)->Kind() == wire::FrameKind::Crypto) {
            (void)c.streams->HandleCryptoFrame(static_cast<const wire::CryptoFrame&>(**f), u->encryptionLevel);
          }
        }
      }
      return c.runner.complete || c.runner.failed;
    });
    if (!c.runner.complete || c.serverID.Len() == 0) return false;
    auto hsSealer = c.cs->GetHandshakeSealer();
    if (!hsSealer) return false;
    Send(SealLong(**hsSealer, PacketTypeHandshake, c.serverID, c.scid, c.hsPN++, CryptoPayload(*c.hs, 32)));
    auto [ctx, cancel] = platform::concurrency::WithTimeout(platform::concurrency::Background(), std::chrono::seconds(3));
    auto s = server_->Accept(ctx);
    cancel();
    if (!s) return false;
    c.server = std::dynamic_pointer_cast<quicSession>(*s);
    return c.server != nullptr;
  }

  // One 1-RTT packet of `frames` to the established session, served before this returns.
  void SendFrames(ByteView frames) {
    if (!conn_ || !conn_->server || conn_->server->Context().Err()) {
      if (conn_ && conn_->server) (void)conn_->server->Close();
      conn_.reset();
      if (!Connect()) {
        ++failedConnects_;
        Check(failedConnects_ < 50, "no handshake completes with the server");
        return;
      }
      failedConnects_ = 0;
    }
    ClientConn& c = *conn_;
    auto sealer = c.cs->Get1RTTSealer();
    if (!sealer) return;
    Bytes payload(frames.begin(), frames.end());
    if (payload.size() < 4) payload.resize(4, 0);
    const uint64_t before = statsOf(*c.server).loopIterations;
    Send(SealShort(**sealer, c.serverID, c.appPN++, payload));
    Barrier();
    // The session's loop turns once it has handled the packet (and sent what it answers).
    const auto end = Clock::now() + std::chrono::milliseconds(200);
    while (statsOf(*c.server).loopIterations == before && !c.server->Context().Err() && Clock::now() < end) {
      std::this_thread::yield();
    }
  }

  void SendRaw(ByteView d) {
    Send(d);
    Barrier();
  }

  void SendInitial(ByteView id, ByteView payload) {
    const ConnectionID dcid(Bytes(id.begin(), id.end()));
    auto keys = handshake::NewInitialAEAD(dcid, PerspectiveClient);
    Bytes p(payload.begin(), payload.end());
    if (p.size() < 1200) p.resize(1200, 0);
    Send(SealLong(*keys.first, PacketTypeInitial, dcid, RandomID(++ids_), 0, p));
    Barrier();
  }

 private:
  p2p::core::crypto::PrivKeyPtr serverKey_ = HostKey(), clientKey_ = HostKey();
  handshake::TLSConfig serverTls_, clientTls_;
  Config conf_;
  std::shared_ptr<UdpSocket> serverSock_, sock_;
  std::shared_ptr<packetConn> serverConn_;
  std::shared_ptr<baseServer> server_;
  UdpEndpoint to_;
  std::unique_ptr<ClientConn> conn_;
  uint64_t ids_ = 0;
  int failedConnects_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server, its sessions and the socket's read loop run on pools of their own, and the
  // established session lives from input to input.
  fuzz::AddLongLivedStateFlags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1400) return 0;
  static Harness* h = new Harness();
  fuzz::CloseAtExit([] { h->Close(); });
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    h->SendFrames(rest);
  } else if ((data[0] & 3) == 1) {
    h->SendRaw(rest);
  } else if (rest.size() >= 8) {
    h->SendInitial(rest.first(8), rest.subspan(8));
  }
  fuzz::PeriodicLeakCheck(256);
  return 0;
}
