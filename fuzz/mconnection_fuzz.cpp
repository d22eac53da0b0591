// A chain peer's stream after the secret connection, as the multiplexed connection of a real
// peer receives it: the input is the plain byte stream a remote node sends (framed packets:
// message pieces of several channels with their end flags, pings and pongs, anything else).
// It is sealed by the remote end of a secret connection whose handshake was done once, and the
// local end is read by a new peer (its connection, send and receive threads) for each input;
// the peer hands whole messages to a reactor that owns its channels.
//
// What must hold: nothing crashes or hangs, the connection ends with an error value where the
// stream goes wrong (a message past its channel's limit, an unknown channel or packet, a cut
// record), and the reactor receives exactly the messages that the packets before that point
// assemble, in order. The channels have small message limits so that a message past its limit
// takes only a few packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libfuzzer_flags.h"
#include "mem_reader.h"
#include "temp_files.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/conn/connection.h"
#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/packet.h"
#include "engine/p2p/conn/secret_connection.h"
#include "engine/p2p/peer.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/mutex.h"

namespace {

namespace c = engine::p2p::conn;
namespace p2p = engine::p2p;
using platform::Bytes;
using platform::ByteView;
using platform::Result;

constexpr size_t kMaxInput = 256 * 1024;

// One direction of an in-memory stream.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  bool closed = false;
};

// One end of an in-memory stream: reads wait for bytes, writes never wait.
class MemConn final : public c::NetConn {
 public:
  MemConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    std::unique_lock<std::mutex> l(in_->mu);
    in_->cv.wait(l, [&] { return !in_->bytes.empty() || in_->closed; });
    if (in_->bytes.empty()) return platform::Err(c::ErrEOF());
    size_t k = std::min(n, in_->bytes.size());
    std::copy(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(k), buf);
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }
  Result<void> Write(ByteView data) override {
    {
      std::lock_guard<std::mutex> l(out_->mu);
      if (out_->closed) return platform::Err(c::ErrClosed());
      out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    }
    out_->cv.notify_all();
    return {};
  }
  Result<void> Close() override {
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard<std::mutex> l(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  Result<void> SetDeadline(c::Clock::time_point) override { return {}; }
  Result<void> SetReadDeadline(c::Clock::time_point) override { return {}; }
  Result<void> SetWriteDeadline(c::Clock::time_point) override { return {}; }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

// What one input's peer runs on: the local end of the secret connection, read for the input's
// bytes only and then at its end; the pongs it writes are dropped, and closing it leaves the
// secret connection open for the next input.
class InputConn final : public c::NetConn {
 public:
  InputConn(std::shared_ptr<c::SecretConnection> sc, size_t budget) : sc_(std::move(sc)), left_(budget) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (left_ == 0) return platform::Err(c::ErrEOF());
    auto r = sc_->Read(buf, std::min(n, left_));
    if (r) left_ -= *r;
    return r;
  }
  Result<void> Write(ByteView) override { return {}; }
  Result<void> Close() override { return {}; }
  std::string LocalAddr() const override { return sc_->LocalAddr(); }
  std::string RemoteAddr() const override { return sc_->RemoteAddr(); }
  Result<void> SetDeadline(c::Clock::time_point) override { return {}; }
  Result<void> SetReadDeadline(c::Clock::time_point) override { return {}; }
  Result<void> SetWriteDeadline(c::Clock::time_point) override { return {}; }
  // Reads what the connection left unread, so that the next input starts at its own first byte.
  void Drain() {
    uint8_t buf[4096];
    while (left_ > 0) {
      auto r = sc_->Read(buf, std::min(sizeof buf, left_));
      if (!r) std::abort();
      left_ -= *r;
    }
  }

 private:
  std::shared_ptr<c::SecretConnection> sc_;
  size_t left_;
};

std::vector<c::ChannelDescriptor> Channels() {
  return {
      {0x00, 1, 10, 0, 1000},   // addresses
      {0x20, 5, 100, 0, 300},   // small records
      {0x21, 10, 100, 0, 5000},
      {0x30, 5, 0, 0, 0},       // the default limit
      {0x40, 5, 1000, 0, 64},
  };
}

// Receives the peer's whole messages, in order.
class Recorder final : public p2p::BaseReactor {
 public:
  Recorder() : BaseReactor("Recorder") {}
  std::vector<c::ChannelDescriptor> GetChannels() override { return Channels(); }
  void Receive(uint8_t ch, const p2p::PeerPtr&, ByteView msg) override {
    got.emplace_back(ch, Bytes(msg.begin(), msg.end()));
  }
  std::vector<std::pair<uint8_t, Bytes>> got;  // the receive thread's until the peer is joined
};

c::MConnConfig Config() {
  auto cfg = c::DefaultMConnConfig();
  // No rate limit waits: the fuzzer's inputs arrive faster than a real peer may send.
  cfg.SendRate = cfg.RecvRate = int64_t{1} << 40;
  return cfg;
}

struct Fixture {
  std::shared_ptr<c::SecretConnection> remote;  // the fuzzed peer's end: seals the input
  std::shared_ptr<c::SecretConnection> local;   // our end, read by each input's peer
};

Fixture& F() {
  static Fixture* f = [] {
    auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
    auto a = std::make_shared<MemConn>(ba, ab), b = std::make_shared<MemConn>(ab, ba);
    auto ka = engine::crypto::ed25519::GenPrivKeyFromSeed(Bytes(32, 1));
    auto kb = engine::crypto::ed25519::GenPrivKeyFromSeed(Bytes(32, 2));
    auto fb = std::async(std::launch::async, [&] { return c::SecretConnection::Make(b, kb); });
    auto ra = c::SecretConnection::Make(a, ka);
    auto rb = fb.get();
    if (!ra || !rb) std::abort();
    return new Fixture{*ra, *rb};
  }();
  return *f;
}

// The messages the packets of `in` assemble before the first fault, by the rules of the
// multiplexed connection, as the reactor must see them.
std::vector<std::pair<uint8_t, Bytes>> Expected(ByteView in, size_t maxPacketSize) {
  std::map<uint8_t, int> limit;
  for (const auto& d : Channels()) limit[d.ID] = d.FillDefaults().RecvMessageCapacity;
  std::map<uint8_t, Bytes> partial;
  std::vector<std::pair<uint8_t, Bytes>> out;
  fuzz::MemReader r{in};
  for (;;) {
    auto body = c::ReadLengthPrefixed(r, maxPacketSize);
    if (!body) break;
    c::PacketPtr p;
    if (!c::Cdc().UnmarshalBinaryBare(*body, p)) break;
    if (dynamic_cast<const c::PacketPing*>(p.get()) || dynamic_cast<const c::PacketPong*>(p.get())) continue;
    const auto* m = dynamic_cast<const c::PacketMsg*>(p.get());
    if (!m || !limit.count(m->ChannelID)) break;
    auto& buf = partial[m->ChannelID];
    if (buf.size() + m->Bytes.size() > static_cast<size_t>(limit[m->ChannelID])) break;
    platform::Append(buf, m->Bytes);
    if (m->EOF_ == 1) {
      out.emplace_back(m->ChannelID, std::move(buf));
      buf.clear();
    }
  }
  return out;
}

size_t MaxPacketSize() {
  c::PacketMsg largest;
  largest.ChannelID = 0x01;
  largest.EOF_ = 1;
  largest.Bytes.assign(static_cast<size_t>(Config().MaxPacketMsgPayloadSize), 0);
  return c::Cdc().MarshalBinaryLengthPrefixed(largest)->size() + 10;
}

p2p::DefaultNodeInfo RemoteInfo() {
  p2p::DefaultNodeInfo ni;
  ni.DefaultNodeID = std::string(40, 'a');
  ni.ListenAddr = "127.0.0.1:2";
  ni.Network = "fuzz-chain";
  for (const auto& d : Channels()) ni.Channels.push_back(d.ID);
  return ni;
}

void Run(ByteView in) {
  auto& f = F();
  if (!in.empty() && !f.remote->Write(in)) std::abort();
  auto conn = std::make_shared<InputConn>(f.local, in.size());
  Recorder reactor;
  auto byCh = std::make_shared<std::map<uint8_t, p2p::Reactor*>>();
  for (const auto& d : Channels()) (*byCh)[d.ID] = &reactor;
  std::promise<void> ended;
  std::once_flag once;
  auto onError = [&](const p2p::PeerPtr&, const platform::Error& e) {
    if (e.Text().empty()) std::abort();
    std::call_once(once, [&] { ended.set_value(); });
  };
  auto peer = p2p::newPeer(p2p::peerConn{false, false, conn, nullptr, {}}, Config(), RemoteInfo(), byCh, Channels(),
                           onError, p2p::NopMetrics());
  if (!peer->Start()) std::abort();
  // Every stream ends: at its first fault or at the end of the input.
  ended.get_future().wait();
  (void)peer->Stop();
  peer->Join();
  peer.reset();
  conn->Drain();
  if (reactor.got != Expected(in, MaxPacketSize())) std::abort();
}

// A remote peer's connection sends the messages. Its channels may differ from ours (its
// descriptors say what it sends, ours what we take): it has one more, and larger limits.
Bytes Sent(const std::vector<std::pair<uint8_t, Bytes>>& msgs) {
  // Nothing arrives on the connection; what it writes is kept.
  auto quiet = std::make_shared<Pipe>(), sent = std::make_shared<Pipe>();
  auto cap = std::make_shared<MemConn>(quiet, sent);
  std::vector<c::ChannelDescriptor> descs = Channels();
  for (auto& d : descs) d.RecvMessageCapacity = 1 << 20;
  descs.push_back({0x01, 1, 1, 0, 0});
  c::MConnection m(cap, descs, [](uint8_t, ByteView) {}, [](const platform::Error&) {}, Config());
  if (!m.Start()) std::abort();
  for (const auto& [ch, b] : msgs) {
    if (!m.Send(ch, b)) std::abort();
  }
  m.FlushStop();
  m.Join();
  return Bytes(sent->bytes.begin(), sent->bytes.end());
}

Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

void WriteSeeds(const std::string& out) {
  namespace fs = std::filesystem;
  auto put = [&](const std::string& name, const Bytes& b) { fuzz::WriteWhole((fs::path(out) / name).string(), b); };
  put("one_message_each", Sent({{0x00, Filled(40, 1)}, {0x20, Filled(200, 2)}, {0x21, Filled(10, 3)},
                                {0x30, Filled(1, 4)}, {0x40, Filled(64, 5)}}));
  put("multi_packet_messages", Sent({{0x21, Filled(3000, 6)}, {0x30, Filled(2500, 7)}, {0x00, Filled(900, 8)}}));
  put("two_on_one_channel", Sent({{0x20, Filled(100, 9)}, {0x20, Filled(120, 10)}}));
  // Past the limits: 0x20 takes 300 bytes, 0x40 64 bytes.
  put("past_the_limit", Sent({{0x20, Filled(1500, 11)}}));
  put("past_the_limit_at_the_edge", Sent({{0x40, Filled(64, 12)}, {0x40, Filled(65, 13)}}));
  put("empty_message", Sent({{0x30, Bytes()}}));
  put("unknown_channel", Sent({{0x01, Filled(5, 14)}}));
  // The ping and pong packets as a connection writes them, between messages.
  const Bytes ping = *c::Cdc().MarshalBinaryLengthPrefixed(c::PacketPing{});
  const Bytes pong = *c::Cdc().MarshalBinaryLengthPrefixed(c::PacketPong{});
  Bytes mixed = ping;
  platform::Append(mixed, Sent({{0x20, Filled(100, 9)}}));
  platform::Append(mixed, pong);
  platform::Append(mixed, Sent({{0x21, Filled(1500, 15)}}));
  platform::Append(mixed, ping);
  put("pings_and_pongs_between_messages", mixed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Each input's peer runs threads of its own.
  fuzz::AddSubsystemFlags(argc, argv);
  return fuzz::SeedsOrSetup(WriteSeeds, [] { F(); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(ByteView(data, std::min(size, kMaxInput)));
  return 0;
}
