// What a server sends back to a dialling QUIC client, from the fuzzer playing the server on a
// UDP socket of 127.0.0.1: each input starts a real dial, takes the client's first Initial and
// answers it with a sequence of server packets (a Version Negotiation then a Retry, two
// Retries, a Retry then an Initial, ...), each addressed to the connection IDs of the client's
// latest Initial, then ends the dial. The answers are separated by "QUICNEXT"; the first byte
// of each picks what it is: a Version Negotiation packet listing the answer's versions, a
// Retry with the answer's connection ID and token, an Initial sealed with the genuine server
// keys of the client's destination ID carrying the answer as its frames, or the answer as a
// raw datagram. So the client's version negotiation, Retry handling and Initial frame
// handling run on arbitrary answers and on arbitrary orders of them. Nothing may crash, hang
// or leak.
//
// The end of an input is an Initial that closes the connection, which the client handles after
// every answer before it: the dial then ends without waiting for the client's own time-outs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"
#include "platform/net/udp.h"
#include "quic/client.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/wire/header.h"
#include "quic/libp2ptls/certificate.h"

#include "libfuzzer_flags.h"
#include "quic_packets.h"

namespace {

using namespace quic;
using namespace quic::protocol;
namespace cc = platform::concurrency;
using cc::ExecutorPool;
using cc::RunSync;
using platform::net::UdpEndpoint;
using platform::net::UdpSocket;
using Clock = std::chrono::steady_clock;
using quic::fuzzing::Check;

// Runs the dials, one at a time, on a thread that lives from input to input: a thread started
// for each input cost more than the input's own work under the sanitizers.
class Dialer {
 public:
  Dialer() : thread_([this] { Loop(); }) {}
  // Starts `dial` on the thread; `Done` is false until it has returned.
  void Start(std::function<void()> dial) {
    std::lock_guard l(mu_);
    job_ = std::move(dial);
    done_ = false;
    cv_.notify_all();
  }
  const std::atomic<bool>& DoneFlag() const { return done_; }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_.load(); });
  }
  void Stop() {
    {
      std::lock_guard l(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || job_; });
      if (quit_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      l.unlock();
      job();
      l.lock();
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // under mu_
  bool quit_ = false;          // under mu_
  std::atomic<bool> done_{true};
  std::thread thread_;
};

struct Harness {
  std::shared_ptr<UdpSocket> server, client;
  std::shared_ptr<packetConn> clientConn;
  handshake::TLSConfig tls;
  Config conf;
  Harness() {
    auto s = UdpSocket::Bind(UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto c = UdpSocket::Bind(UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
    Check(s && c, "sockets");
    server = *s;
    client = *c;
    clientConn = newUDPPacketConn(client);
    auto key = p2p::core::crypto::GenerateKeyPair(1, 0);
    auto peer = p2p::core::crypto::GenerateKeyPair(1, 0);
    Check(key && peer, "keys");
    auto id = libp2ptls::NewIdentity(key->first);
    Check(id.has_value(), "identity");
    tls.identity = *id;
    tls.expectedPeer = *p2p::core::peer::IDFromPrivateKey(*peer->first);
    // The client may switch to any version a Version Negotiation offers that it speaks.
    conf.Versions = SupportedVersions();
    conf.HandshakeTimeout = std::chrono::seconds(2);
  }
  Dialer dialer;
  void Close() {
    dialer.Stop();
    (void)getMultiplexer().CloseConn(*clientConn);
    server->Close();
  }

  // Datagrams of earlier dials (closes, retransmissions) still waiting on the socket.
  void Drain() {
    while (Receive(std::chrono::milliseconds(0))) {
    }
  }

  std::optional<Bytes> Receive(std::chrono::milliseconds wait) {
    Bytes buf(2048);
    auto r = RunSync(ExecutorPool::Network().Executor(), server->ReceiveFrom(buf, Clock::now() + wait));
    if (!r) return std::nullopt;
    buf.resize(r->first);
    return buf;
  }
};

Bytes BigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The connection ID the server's Initials name as their source: the client's later Initials go
// to it, under the keys of the ID it first dialled.
const ConnectionID& ServerID() {
  static const ConnectionID id(Bytes(8, 0x33));
  return id;
}

Bytes Answer(uint8_t mode, const wire::Header& first, ByteView in) {
  const ConnectionID& clientID = first.SrcConnectionID;
  const ConnectionID& dialed = first.DestConnectionID;
  Bytes b;
  switch (mode % 4) {
    case 0: {  // Version Negotiation: the input's versions, four bytes each
      b.push_back(0x80 | (in.empty() ? 0 : in[0] & 0x7f));
      for (uint8_t x : BigEndian32(0)) b.push_back(x);
      b.push_back(static_cast<uint8_t>(clientID.Len()));
      b.insert(b.end(), clientID.Bytes_().begin(), clientID.Bytes_().end());
      b.push_back(static_cast<uint8_t>(dialed.Len()));
      b.insert(b.end(), dialed.Bytes_().begin(), dialed.Bytes_().end());
      if (!in.empty()) b.insert(b.end(), in.begin() + 1, in.end());
      return b;
    }
    case 1: {  // Retry: a new connection ID (the input's first byte gives its length) and a token
      wire::ExtendedHeader h;
      h.IsLongHeader = true;
      h.Type = PacketTypeRetry;
      h.Version = first.Version;
      h.DestConnectionID = clientID;
      const ByteView rest = in.empty() ? in : in.subspan(1);
      const size_t idLen = in.empty() ? 0 : std::min<size_t>(in[0] % 21, rest.size());
      h.SrcConnectionID = ConnectionID(rest.first(idLen));
      // An odd first byte names a wrong original destination ID.
      h.OrigDestConnectionID = (!in.empty() && (in[0] & 0x80)) ? clientID : dialed;
      h.Token = Bytes(rest.begin() + idLen, rest.end());
      if (!h.Write(b, first.Version)) return {};
      return b;
    }
    case 2: {  // An Initial with the server's genuine keys and the input as its frames
      auto keys = handshake::NewInitialAEAD(dialed, PerspectiveServer);
      Bytes payload(in.begin(), in.end());
      if (payload.size() < 4) payload.resize(4, 0);
      return fuzzing::SealLong(*keys.first, PacketTypeInitial, clientID, ServerID(), 0, payload, first.Version);
    }
    default:
      return Bytes(in.begin(), in.end());
  }
}

// A CONNECTION_CLOSE frame (no error, no frame type, no reason).
constexpr uint8_t kConnectionClose[] = {0x1c, 0x00, 0x00, 0x00};

constexpr std::string_view kSeparator = "QUICNEXT";

// The client's Initial among its datagrams, if one is.
std::optional<wire::Header> InitialOf(const Bytes& d) {
  auto p = wire::ParsePacket(d, 0);
  if (p && p->hdr.IsLongHeader && p->hdr.Type == PacketTypeInitial) return p->hdr;
  return std::nullopt;
}

// Whether `next` is the client's Initial of a new attempt, under other keys or another version
// than `latest`'s: after a Version Negotiation it switched to, or after a Retry it took (its
// token then changes, and its destination ID becomes the Retry's). The same Initial sent again,
// or one that acknowledges an Initial of the server (sent to the server's ID under the keys of
// the first one), is not.
bool NewAttempt(const wire::Header& next, const wire::Header& latest) {
  if (next.Version != latest.Version || next.Token != latest.Token) return true;
  return next.DestConnectionID != latest.DestConnectionID && next.DestConnectionID != ServerID();
}

// Waits for the client's Initial of a new attempt after `latest`, up to `wait`: it comes at once
// when the client takes the answer, which it does on a separate thread and on a loaded machine
// may take a while; a client that ignores the answer costs the whole wait.
std::optional<wire::Header> NextAttempt(Harness& h, const wire::Header& latest, std::chrono::milliseconds wait,
                                        const std::atomic<bool>& done) {
  const auto end = Clock::now() + wait;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    // Short slices, so that a dial that ended does not hold the wait.
    auto d = h.Receive(std::min(left, std::chrono::milliseconds(10)));
    if (!d) continue;
    if (auto i = InitialOf(*d); i && NewAttempt(*i, latest)) return i;
  }
  return std::nullopt;
}

// How long a Version Negotiation or a Retry waits for the client's next Initial.
constexpr auto kAttemptWait = std::chrono::milliseconds(100);

// What the client has been sent and has taken so far in one dial: what decides whether it can
// still take a Version Negotiation or a Retry.
struct DialState {
  bool sentRetryOrInitial = false;  // reached the client's handler: no Version Negotiation counts after it
  bool sentInitial = false;         // opened under the client's keys: no Retry counts after it
  bool tookVersionNegotiation = false;
  bool tookRetry = false;
};

// Whether the client drops `answer` (of `mode`, built for `latest`) whatever its threads do, by
// the rules its packet handling applies: then there is no new Initial to wait for, and waiting
// would only cost the input its time. Any answer this cannot rule out is waited for.
bool SurelyIgnored(uint8_t mode, const Bytes& answer, const wire::Header& latest, const DialState& st) {
  if (mode == 0) {
    if (st.sentRetryOrInitial || st.tookVersionNegotiation) return true;
    auto p = wire::ParsePacket(answer, 0);  // the client's own reading of the packet
    if (!p) return true;
    const auto& offered = p->hdr.SupportedVersions;
    return std::find(offered.begin(), offered.end(), latest.Version) != offered.end();
  }
  if (mode == 1) {
    if (st.sentInitial || st.tookRetry) return true;
    auto p = wire::ParsePacket(answer, 0);
    if (!p) return false;
    return !(p->hdr.OrigDestConnectionID == latest.DestConnectionID) ||
           p->hdr.SrcConnectionID == latest.DestConnectionID;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The dial, the socket's read loop and the session run on threads and pools of their own;
  // the socket, its read loop and its buffers live from input to input.
  fuzz::AddLongLivedStateFlags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  static Harness* h = new Harness();
  fuzz::CloseAtExit([] { h->Close(); });
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> answers;
  for (size_t at = 0;;) {
    const size_t sep = in.find(kSeparator, at);
    answers.push_back(in.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos || answers.size() == 6) break;
    at = sep + kSeparator.size();
  }
  h->Drain();
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), std::chrono::seconds(3));
  h->dialer.Start([ctx = ctx] {
    (void)DialContext(ctx, h->clientConn, addrFromEndpoint(h->server->LocalEndpoint()), "localhost", &h->tls,
                      &h->conf);
  });
  const std::atomic<bool>& done = h->dialer.DoneFlag();
  std::optional<wire::Header> first;
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (!first && Clock::now() < end) {
    // A first Initial carries no token: one that does is a late datagram of an earlier dial.
    if (auto d = h->Receive(std::chrono::milliseconds(500))) {
      if (auto i = InitialOf(*d); i && i->Token.empty()) first = i;
    }
  }
  if (first) {
    DialState st;
    for (std::string_view a : answers) {
      if (a.empty() || done) continue;
      const ByteView body(reinterpret_cast<const uint8_t*>(a.data()) + 1, a.size() - 1);
      const uint8_t mode = uint8_t(a[0]) % 4;
      Bytes answer = Answer(mode, *first, body);
      if (answer.empty()) continue;
      const bool ignored = SurelyIgnored(mode, answer, *first, st);
      (void)h->server->TrySendTo(answer, h->client->LocalEndpoint());
      st.sentRetryOrInitial |= mode == 1 || mode == 2;
      st.sentInitial |= mode == 2;
      // After a Version Negotiation or a Retry the client that takes it starts over with a new
      // Initial: the next answer goes to its IDs and keys. Other answers change neither.
      if (mode <= 1 && !ignored) {
        if (auto next = NextAttempt(*h, *first, kAttemptWait, done)) {
          st.tookVersionNegotiation |= next->Version != first->Version;
          st.tookRetry |= next->Token != first->Token;
          first = next;
        }
      }
    }
    if (!done) {
      const Bytes close = Answer(2, *first, ByteView(kConnectionClose));
      (void)h->server->TrySendTo(close, h->client->LocalEndpoint());
      for (int i = 0; i < 200 && !done; ++i) {
        if (auto d = h->Receive(std::chrono::milliseconds(1))) {
          // A Retry taken late: its Initial names the keys the close must use.
          if (auto next = InitialOf(*d); next && NewAttempt(*next, *first)) {
            first = next;
            (void)h->server->TrySendTo(Answer(2, *first, ByteView(kConnectionClose)), h->client->LocalEndpoint());
          }
        }
      }
    }
  }
  cancel();
  h->dialer.Wait();
  fuzz::PeriodicLeakCheck(256);
  return 0;
}
