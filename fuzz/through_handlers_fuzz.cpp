// Through requests from peers into the real service's stream handler, past the frame reader:
// one through service on a real host (A) that offers the service and counts one fixed peer
// (F) among its service peers, and a second real host (B) with its own service, connected to
// A over loopback TCP. The requests come on in-memory streams whose connection names F or B
// as the remote peer; what A answers on them is kept. Registrations (by F or B, on the
// connection of their stream) live across inputs until that connection is replaced; a
// SERVICE request to a registered B opens a real stream to B and hands it the DISPOSE, and
// a DISPOSE naming B as its source dials back over the real connection.
//
// An input is up to 8 requests, each a control byte and then the bytes of the stream as an
// unsigned varint length and that many bytes (the handler reads its frame from them itself).
// Control bits: 1 the stream comes from B (else F); 2 on a new connection (ending the
// registration of the old one); 4 with the service turned off for this request. Nothing may
// crash or hang, and:
//   - every request is answered with exactly one STATUS frame, and the stream closed;
//   - a REGISTER or PING answered SUCCESS leaves the sender registered;
//   - with the service off, REGISTER, PING and SERVICE are refused as "can't speak through";
//   - a DISPOSE from B, which is no service peer of A's, is refused.
//
// Dials to addresses a request names are real: run the target in a network namespace with
// only a loopback interface, so that they fail at once. The seeds name 127.0.0.1 port 1.
//
// With ZULN_WRITE_SEEDS=<folder> the target writes its seeds there, built with the service's
// own frame writer and peer records, and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/peerstore/peerstore.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "p2p/through/framing.h"
#include "p2p/through/pb/through.h"
#include "p2p/through/through.h"
#include "platform/concurrency/executor.h"
#include "platform/encoding/varint.h"

#include "fixed_key.h"
#include "libfuzzer_flags.h"

namespace {

namespace cc = platform::concurrency;
namespace network = p2p::core::network;
namespace pb = p2p::through::pb;
using fuzz::FixedKey;
using multiaddr::Multiaddr;
using p2p::core::peer::ID;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "through_handlers: %s\n", what);
    std::abort();
  }
}

// A connection as the swarm would hand it over, from `remote` at 127.0.0.1 port 1.
class FakeConn final : public network::Conn {
 public:
  FakeConn(ID local, ID remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  platform::Result<void> Close() override { return {}; }
  ID LocalPeer() const override { return local_; }
  ID RemotePeer() const override { return remote_; }
  Multiaddr LocalMultiaddr() const override { return multiaddr::StringCast("/ip4/127.0.0.1/tcp/4001"); }
  Multiaddr RemoteMultiaddr() const override { return multiaddr::StringCast("/ip4/127.0.0.1/tcp/1"); }
  cc::Task<platform::Result<network::StreamPtr>> AsyncNewStream() override { co_return platform::Err("no streams"); }
  platform::Result<network::StreamPtr> NewStream() override { return platform::Err("no streams"); }
  std::vector<network::StreamPtr> GetStreams() override { return {}; }

 private:
  ID local_, remote_;
};

// The peer's bytes, then the end of its data; what is written is kept.
class FakeStream final : public network::NetStream {
 public:
  FakeStream(platform::ByteView in, std::shared_ptr<network::Conn> conn) : in_(in.begin(), in.end()), conn_(std::move(conn)) {}
  platform::Result<size_t> Read(std::span<uint8_t> out) override {
    if (at_ == in_.size()) return std::unexpected(network::ErrEOF());
    const size_t n = std::min(out.size(), in_.size() - at_);
    std::copy_n(in_.begin() + long(at_), n, out.begin());
    at_ += n;
    return n;
  }
  platform::Result<size_t> Write(platform::ByteView data) override {
    written.insert(written.end(), data.begin(), data.end());
    return data.size();
  }
  platform::Result<void> Close() override {
    closed = true;
    return {};
  }
  platform::Result<void> Reset() override {
    reset = true;
    return {};
  }
  platform::Result<void> SetDeadline(network::Deadline) override { return {}; }
  cc::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override { co_return Read(out); }
  cc::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override { co_return Write(data); }
  platform::Result<void> SetReadDeadline(network::Deadline) override { return {}; }
  platform::Result<void> SetWriteDeadline(network::Deadline) override { return {}; }
  std::string Protocol() const override { return p2p::through::ProtoID; }
  void SetProtocol(const std::string&) override {}
  network::Stat Stat() const override { return {}; }
  network::Conn& Conn() const override { return *conn_; }

  platform::Bytes written;
  bool closed = false;
  bool reset = false;

 private:
  platform::Bytes in_;
  size_t at_ = 0;
  std::shared_ptr<network::Conn> conn_;
};

struct Host {
  explicit Host(uint8_t tag)
      : n(p2p::swarm::testing::MakeNode(p2p::swarm::testing::Security::Plaintext, true, cc::Background(), FixedKey(tag))) {
    h = *p2p::host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    t = p2p::through::Through::NewThrough(n.sw->Context(), *h, nullptr);
  }
  p2p::swarm::testing::Node n;
  std::shared_ptr<p2p::host::basic::BasicHost> h;
  std::shared_ptr<p2p::through::Through> t;
};

struct World {
  Host a{10}, b{11};
  ID f = *p2p::core::peer::IDFromPrivateKey(*FixedKey(12));
  std::shared_ptr<network::Conn> conns[2];

  World() {
    a.t->SetServiceStatus(true);
    a.t->AddServicePeer(f);
    b.t->SetServiceStatus(true);
    p2p::swarm::testing::Introduce(a.n, b.n);
    auto c = cc::BlockOn(a.h->Connect(cc::Background(), {b.n.id, b.n.sw->ListenAddresses()}));
    Check(c.has_value(), "connect A to B");
    for (int i = 0; i < 2; ++i) conns[i] = std::make_shared<FakeConn>(a.n.id, Peer(i));
  }
  const ID& Peer(int i) const { return i == 0 ? f : b.n.id; }
  void Close() {
    (void)b.h->Close();
    (void)a.h->Close();
  }
};

World& W() {
  static World* w = new World();  // never destroyed: the pools' threads outlive the fuzzer's exit
  return *w;
}

// The request's type as the handler reads it, if its frame decodes.
std::optional<int32_t> RequestType(platform::ByteView in) {
  size_t used = 0;
  auto len = platform::encoding::Uvarint(in, &used);
  if (!len || *len > p2p::through::kMaxFrameSize || *len > in.size() - used) return std::nullopt;
  pb::Through m;
  if (!m.Unmarshal(in.subspan(used, size_t(*len)))) return std::nullopt;
  return m.GetType();
}

// What a stream's answer must be, given its request.
void CheckAnswer(uint8_t ctl, platform::ByteView in, const FakeStream& s) {
  World& w = W();
  const int who = ctl & 1;
  const bool off = (ctl & 4) != 0;
  Check(!s.reset && s.closed, "a request's stream was not closed after its answer");
  size_t used = 0;
  auto len = platform::encoding::Uvarint(s.written, &used);
  Check(len && used + *len == s.written.size(), "the answer is not exactly one frame");
  pb::Through answer;
  Check(answer.Unmarshal(platform::ByteView(s.written).subspan(used)).has_value(), "the answer does not decode");
  Check(answer.GetType() == pb::Through_STATUS, "the answer is no STATUS");

  const auto type = RequestType(in);
  if (!type) return;
  const int32_t code = answer.GetCode();
  if ((*type == pb::Through_REGISTER || *type == pb::Through_PING) && code == pb::Through_SUCCESS)
    Check(w.a.t->HasClient(w.Peer(who)), "a peer answered SUCCESS is not registered");
  if (off && (*type == pb::Through_REGISTER || *type == pb::Through_PING || *type == pb::Through_SERVICE))
    Check(code == pb::Through_SERVICE_CANT_SPEAK_THROUGH, "a request served while the service is off");
  if (*type == pb::Through_DISPOSE && who == 1)
    Check(code == pb::Through_DISPOSE_THROUGH_REFUSED, "a DISPOSE from a stranger was heeded");
}

struct Request {
  uint8_t ctl;
  platform::ByteView in;
};

// One input's requests, one after the other on one task: a hand-off to the network pool per
// input rather than per request.
cc::Task<void> Serve(std::vector<Request> reqs) {
  World& w = W();
  for (const Request& r : reqs) {
    const int who = r.ctl & 1;
    if (r.ctl & 2) w.conns[who] = std::make_shared<FakeConn>(w.a.n.id, w.Peer(who));
    w.a.t->SetServiceStatus((r.ctl & 4) == 0);
    auto s = std::make_shared<FakeStream>(r.in, w.conns[who]);
    auto op = w.a.t->handleNewStream(s);
    co_await std::move(op);
    w.a.t->SetServiceStatus(true);
    CheckAnswer(r.ctl, r.in, *s);
  }
}

// ---- seeds ----

platform::Bytes Frame(const pb::Through& m) {
  auto s = std::make_shared<FakeStream>(platform::ByteView{}, W().conns[0]);
  auto r = cc::BlockOn(p2p::through::WriteMsg(*s, m));
  Check(r.has_value(), "seed frame");
  return s->written;
}

void WriteSeeds(const std::string& dir) {
  World& w = W();
  using p2p::through::peerInfoToPeer;
  const Multiaddr port1 = multiaddr::StringCast("/ip4/127.0.0.1/tcp/1");
  auto msg = [](int32_t type, std::optional<pb::Through_Peer> src, std::optional<pb::Through_Peer> dst) {
    pb::Through m;
    m.type = type;
    m.srcPeer = std::move(src);
    m.dstPeer = std::move(dst);
    return m;
  };
  auto write = [&](const std::string& name, const std::vector<std::pair<uint8_t, pb::Through>>& reqs) {
    platform::Bytes out;
    for (const auto& [ctl, m] : reqs) {
      auto f = Frame(m);
      out.push_back(ctl);
      platform::encoding::PutUvarint(out, f.size());
      out.insert(out.end(), f.begin(), f.end());
    }
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), long(out.size()));
  };
  const auto F = peerInfoToPeer(w.f, {port1});
  const auto B = peerInfoToPeer(w.b.n.id, {port1});
  const auto A = peerInfoToPeer(w.a.n.id, {});
  write("register_ping_can_service", {{0, msg(pb::Through_REGISTER, F, {})},
                                      {0, msg(pb::Through_PING, F, {})},
                                      {0, msg(pb::Through_CAN_SERVICE, F, {})}});
  write("ping_unregistered_new_conn", {{2, msg(pb::Through_PING, F, {})}});
  write("service_off", {{4, msg(pb::Through_REGISTER, F, {})}, {5, msg(pb::Through_SERVICE, B, F)}});
  // B registers; F asks to be put through to B: A opens a real stream to B.
  write("service_to_registered_b", {{1, msg(pb::Through_REGISTER, B, {})}, {0, msg(pb::Through_SERVICE, F, B)}});
  write("service_refusals", {{0, msg(pb::Through_SERVICE, F, A)},
                             {2, msg(pb::Through_SERVICE, F, F)},
                             {0, msg(pb::Through_SERVICE, B, F)},
                             {0, msg(pb::Through_REGISTER, B, {})}});
  // From the service peer F: the source B is dialled back over the real connection; then a
  // source nobody reaches.
  write("dispose_from_service_peer", {{0, msg(pb::Through_DISPOSE, B, A)}, {0, msg(pb::Through_DISPOSE, F, A)}});
  write("dispose_from_stranger", {{1, msg(pb::Through_DISPOSE, F, A)}});
  write("unknown_type_and_status", {{0, msg(pb::Through_FIND, F, {})}, {1, msg(pb::Through_STATUS, {}, {})}});
  std::fprintf(stderr, "seeds written to %s\n", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::InitSubsystemTarget(argc, argv, WriteSeeds, [] { (void)W(); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteView in(data, size);
  std::vector<Request> reqs;
  for (int n = 0; n < 8 && in.size() >= 2; ++n) {
    const uint8_t ctl = in[0];
    in = in.subspan(1);
    size_t used = 0;
    auto len = platform::encoding::Uvarint(in, &used);
    if (!len || *len > in.size() - used) break;
    reqs.push_back({ctl, in.subspan(used, size_t(*len))});
    in = in.subspan(used + size_t(*len));
  }
  if (!reqs.empty()) cc::BlockOn(Serve(std::move(reqs)));
  fuzz::CloseAtExit([] { W().Close(); });
  return 0;
}
