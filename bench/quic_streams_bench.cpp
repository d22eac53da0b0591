// QUIC handshakes and stream data: in-memory handshakes through the handshake driver beside
// bare GnuTLS handshakes over the same QUIC hooks with the same certificates, and the stream
// path (write -> STREAM frame -> frame sorter -> read) beside memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <deque>
#include <thread>

#include "quic/buffer_pool.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream_test_util.h"

namespace {

using namespace quic;
using namespace quic::handshake;
namespace crypto = p2p::core::crypto;
namespace peer = p2p::core::peer;

struct Identities {
  crypto::PrivKeyPtr clientKey, serverKey;
  libp2ptls::Identity client, server;
  Identities() {
    clientKey = crypto::GenerateKeyPair(1, 0)->first;
    serverKey = crypto::GenerateKeyPair(1, 0)->first;
    client = *libp2ptls::NewIdentity(clientKey);
    server = *libp2ptls::NewIdentity(serverKey);
  }
};
const Identities& ids() {
  static const Identities i;
  return i;
}

TransportParameters params() {
  TransportParameters tp;
  tp.InitialMaxData = 1 << 20;
  tp.MaxBidiStreamNum = 1000;
  tp.MaxAckDelay = std::chrono::milliseconds(25);
  tp.AckDelayExponent = 3;
  tp.IdleTimeout = std::chrono::seconds(30);
  tp.ActiveConnectionIDLimit = 4;
  return tp;
}

struct NullRunner : handshakeRunner {
  int completed = 0;
  bool failed = false;
  void OnReceivedParams(ByteView) override {}
  void OnHandshakeComplete() override { ++completed; }
  void OnError(const Error&) override { failed = true; }
  void DropKeys(EncryptionLevel) override {}
};

struct DriverSide {
  NullRunner runner;
  congestion::RTTStats rtt;
  std::unique_ptr<cryptoStreamImpl> initial = newCryptoStream(), hs = newCryptoStream(),
                                    oneRTT = newCryptoStream();
  std::unique_ptr<cryptoSetup> cs;
  std::unique_ptr<cryptoStreamManager> mgr;
  DriverSide(Perspective p, const TLSConfig& conf, const ConnectionID& id) {
    cs = std::move(*(p == PerspectiveClient
                         ? NewCryptoSetupClient(initial.get(), hs.get(), oneRTT.get(), id, "", params(),
                                                &runner, conf, &rtt, nullptr)
                         : NewCryptoSetupServer(initial.get(), hs.get(), oneRTT.get(), id, "", params(),
                                                &runner, conf, &rtt, nullptr)));
    mgr = std::make_unique<cryptoStreamManager>(cs.get(), initial.get(), hs.get(), oneRTT.get());
  }
  bool sendTo(DriverSide& peer) {
    bool moved = false;
    for (auto [str, level] : {std::pair{initial.get(), EncryptionInitial},
                              std::pair{hs.get(), EncryptionHandshake}}) {
      while (str->HasData()) {
        auto f = str->PopCryptoFrame(1200);
        moved = true;
        (void)peer.mgr->HandleCryptoFrame(*f, level);
      }
    }
    return moved;
  }
};

void BM_HandshakeThroughDriver(benchmark::State& state) {
  TLSConfig cc, sc;
  cc.identity = ids().client;
  sc.identity = ids().server;
  cc.expectedPeer = *peer::IDFromPrivateKey(*ids().serverKey);
  for (auto _ : state) {
    auto id = protocol::GenerateConnectionIDForInitial();
    DriverSide c(PerspectiveClient, cc, id), s(PerspectiveServer, sc, id);
    c.cs->RunHandshake();
    for (int i = 0; i < 20; ++i) {
      if (!c.sendTo(s) && !s.sendTo(c)) break;
    }
    if (c.runner.completed != 1 || s.runner.completed != 1) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_HandshakeThroughDriver)->Unit(benchmark::kMicrosecond);

// The same handshake with GnuTLS alone: same hooks, certificates, verification and extension,
// but no crypto streams, no packet keys and no driver.
struct BareEndpoint {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  std::deque<std::pair<gnutls_record_encryption_level_t, Bytes>> out;
  Bytes ownParams = params().Marshal();
  peer::ID expected;
  int result = GNUTLS_E_AGAIN;
  static BareEndpoint* of(gnutls_session_t s) { return static_cast<BareEndpoint*>(gnutls_session_get_ptr(s)); }
  BareEndpoint(bool server, const libp2ptls::Identity& id) {
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS |
                     GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET;
    gnutls_init(&s, flags);
    gnutls_session_set_ptr(s, this);
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_datum_t c{const_cast<uint8_t*>(id.certificateDER.data()), static_cast<unsigned>(id.certificateDER.size())};
    gnutls_datum_t k{const_cast<uint8_t*>(id.privateKeyDER.data()), static_cast<unsigned>(id.privateKeyDER.size())};
    gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s, [](gnutls_session_t s) -> int {
      unsigned n = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
      std::vector<Bytes> chain;
      for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
      return libp2ptls::VerifyPeer(chain, of(s)->expected) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    });
    static gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
    gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t level,
                                             gnutls_handshake_description_t htype, const void* data,
                                             size_t len) -> int {
      if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
      auto* p = static_cast<const uint8_t*>(data);
      of(s)->out.emplace_back(level, Bytes(p, p + len));
      return 0;
    });
    gnutls_handshake_set_secret_function(
        s, [](gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*, size_t) { return 0; });
    gnutls_session_ext_register(
        s, "quic_transport_parameters", TransportParametersExtension, GNUTLS_EXT_TLS,
        [](gnutls_session_t, const unsigned char*, size_t) -> int { return 0; },
        [](gnutls_session_t s, gnutls_buffer_t buf) -> int {
          auto* e = of(s);
          return gnutls_buffer_append_data(buf, e->ownParams.data(), e->ownParams.size()) < 0 ? -1 : 1;
        },
        nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    gnutls_transport_set_ptr(s, this);
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
      gnutls_transport_set_errno(static_cast<BareEndpoint*>(p)->s, EAGAIN);
      return -1;
    });
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t {
      return static_cast<ssize_t>(n);
    });
  }
  ~BareEndpoint() {
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
  }
  bool deliverTo(BareEndpoint& peer) {
    bool moved = !out.empty();
    while (!out.empty()) {
      auto [level, data] = std::move(out.front());
      out.pop_front();
      if (gnutls_handshake_write(peer.s, level, data.data(), data.size()) < 0) return moved;
      if (peer.result != 0) peer.result = gnutls_handshake(peer.s);
    }
    return moved;
  }
};

void BM_HandshakeBareGnuTLS(benchmark::State& state) {
  auto expected = *peer::IDFromPrivateKey(*ids().serverKey);
  for (auto _ : state) {
    BareEndpoint c(false, ids().client), s(true, ids().server);
    c.expected = expected;
    c.result = gnutls_handshake(c.s);
    for (int i = 0; i < 20; ++i) {
      if (!c.deliverTo(s) && !s.deliverTo(c)) break;
    }
    if (c.result != 0 || s.result != 0) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_HandshakeBareGnuTLS)->Unit(benchmark::kMicrosecond);

// ---- stream data ----

constexpr size_t kChunk = 1 << 20;

struct BigWindows : testing::FlowControllers {
  std::shared_ptr<flowcontrol::streamFlowController> big(StreamID id) {
    return flowcontrol::NewStreamFlowController(id, bigConn.get(), ByteCount{1} << 50, ByteCount{1} << 50,
                                                ByteCount{1} << 50, nullptr, &rtt, nullptr);
  }
  std::unique_ptr<flowcontrol::connectionFlowController> bigConn =
      flowcontrol::NewConnectionFlowController(ByteCount{1} << 50, ByteCount{1} << 50, nullptr, &rtt, nullptr);
  BigWindows() { bigConn->UpdateSendWindow(ByteCount{1} << 50); }
};

// Times one MiB on its way from a parked Write to a Read: the send stream copies it into pooled
// STREAM frames, the receiver gets a frame of its own that points at those bytes, the receive
// stream queues it for the reader and Read copies it out. Two copies of every byte plus the
// per-frame flow control, hand-off and acknowledgement, beside BM_MemcpySameBytes's single
// copy of the same MiB.
//
// The receiver's frame stands for the parser's: the session's parser makes a STREAM frame of
// half a packet or more point into the received packet's buffer and take one reference on it
// (AttachPacket), and the reader drops that reference once it has read the bytes. Here the
// frame is attached in the same way, with the same atomic count, to a buffer the benchmark
// holds for the run, and its bytes are the sender's frame's; that frame is acknowledged (and
// so given back to its pool) only after the reader took the bytes, as a packet's buffer stays
// until its last frame is read.
//
// One writer thread serves every iteration: starting a thread per MiB would put a thread
// start, its exit and the scheduler's wake-ups between iterations, which evict the caches the
// timed copies then run on (the yardstick's copies run on warm caches).
void BM_StreamWriteFrameSorterRead(benchmark::State& state) {
  BigWindows fc;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto out = newSendStream(0, sender, fc.big(0), protocol::VersionTLS);
  auto in = newReceiveStream(0, sender, fc.big(0), protocol::VersionTLS);
  Bytes src(kChunk, 0x61), dst(kChunk);
  packetBuffer* held = getPacketBuffer();
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0, written = 0;
  bool stop = false;
  std::thread writer([&] {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || asked > written; });
      if (stop) return;
      l.unlock();
      auto r = out->Write(src);
      l.lock();
      if (r.n != kChunk || r.err) stop = true;
      ++written;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    // The writer parks its buffer untimed; the timed part is the data's way to the reader.
    state.PauseTiming();
    {
      std::lock_guard l(mu);
      ++asked;
    }
    cv.notify_all();
    while (!out->hasData()) std::this_thread::yield();
    state.ResumeTiming();
    size_t got = 0, delivered = 0;
    while (got < kChunk) {
      auto [f, more] = out->popStreamFrame(protocol::MaxPacketSizeIPv4);
      if (!f) continue;
      const auto& sf = static_cast<const wire::StreamFrame&>(*f->frame);
      // The receiver gets its own pooled frame pointing at the bytes, as the parser hands it
      // over (see above).
      auto rf = wire::GetStreamFrame();
      rf->StreamID_ = sf.StreamID_;
      rf->Offset = sf.Offset;
      rf->AttachPacket(held, sf.Data);
      delivered += sf.Data.size();
      (void)in->handleStreamFrame(std::move(rf));
      // Only what has arrived, so the read never waits.
      while (got < delivered) {
        got += in->Read(std::span<uint8_t>(dst.data() + got, delivered - got)).n;
      }
      f->Acked();
    }
    state.PauseTiming();
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return written == asked; });
      if (stop) state.SkipWithError("write failed");
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(dst.data());
  }
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
  writer.join();
  // Every frame's reference was dropped: Release fails on any left.
  held->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamWriteFrameSorterRead)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  Bytes src(kChunk, 0x61), dst(kChunk);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kChunk);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

// One writer thread parks a MiB in the send stream per iteration, untimed, and the timed part
// pulls it out as STREAM frames (one thread for the run, as in BM_StreamWriteFrameSorterRead).
class ParkedWriter {
 public:
  ParkedWriter(std::shared_ptr<sendStream> out, ByteView src)
      : out_(std::move(out)), src_(src), thread_([this] { run(); }) {}
  ~ParkedWriter() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Returns once the next Write has parked its buffer.
  void park() {
    {
      std::lock_guard l(mu_);
      ++asked_;
    }
    cv_.notify_all();
    while (!out_->hasData()) std::this_thread::yield();
  }
  // Waits for that Write to return; false when it failed.
  bool finished() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return written_ == asked_; });
    return !failed_;
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || asked_ > written_; });
      if (stop_) return;
      l.unlock();
      auto r = out_->Write(src_);
      l.lock();
      if (r.n != src_.size() || r.err) failed_ = true;
      ++written_;
      cv_.notify_all();
    }
  }

  std::shared_ptr<sendStream> out_;
  ByteView src_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t asked_ = 0, written_ = 0;
  bool stop_ = false, failed_ = false;
  std::thread thread_;
};

// The data bytes of one STREAM frame popped for a full IPv4 packet at an offset of 16 KiB to
// 1 GiB (a 4-byte offset), about the pieces of the row.
size_t framePiece() {
  wire::StreamFrame f;
  f.Offset = kChunk;
  f.DataLenPresent = true;
  return static_cast<size_t>(f.MaxDataLen(protocol::MaxPacketSizeIPv4, protocol::VersionTLS));
}

// The two halves of BM_StreamWriteFrameSorterRead, to show where its time goes. The sending
// half: the parked MiB is popped into pooled frames (one copy), each acknowledged at once.
void BM_StreamSendHalf(benchmark::State& state) {
  BigWindows fc;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto out = newSendStream(0, sender, fc.big(0), protocol::VersionTLS);
  Bytes src(kChunk, 0x61);
  ParkedWriter writer(out, src);
  for (auto _ : state) {
    state.PauseTiming();
    writer.park();
    state.ResumeTiming();
    size_t got = 0;
    while (got < kChunk) {
      auto [f, more] = out->popStreamFrame(protocol::MaxPacketSizeIPv4);
      if (!f) continue;
      got += static_cast<const wire::StreamFrame&>(*f->frame).Data.size();
      f->Acked();
    }
    state.PauseTiming();
    if (!writer.finished()) state.SkipWithError("write failed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamSendHalf)->Unit(benchmark::kMicrosecond);

// The receiving half: the row's frames, each filled from the source by a copy (as the parser
// still fills frames under half a packet), are filed by the receive stream and read out (the
// second copy). Kept with the copy, so that it measures the same work in every build.
void BM_StreamReceiveHalf(benchmark::State& state) {
  BigWindows fc;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto in = newReceiveStream(0, sender, fc.big(0), protocol::VersionTLS);
  Bytes src(kChunk, 0x61), dst(kChunk);
  const size_t piece = framePiece();
  ByteCount offset = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < kChunk;) {
      size_t n = std::min(piece, kChunk - at);
      auto rf = wire::GetStreamFrame();
      rf->Offset = offset;
      rf->Data.assign(src.begin() + static_cast<ptrdiff_t>(at), src.begin() + static_cast<ptrdiff_t>(at + n));
      offset += n;
      (void)in->handleStreamFrame(std::move(rf));
      for (size_t end = at + n; at < end;) {
        at += in->Read(std::span<uint8_t>(dst.data() + at, end - at)).n;
      }
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamReceiveHalf)->Unit(benchmark::kMicrosecond);

// The row's copies alone, in its frame-sized pieces and through the same pooled frames, with
// none of the stream bookkeeping: into the frame sent, with `throughReceived` into a frame of
// the receiver's too, and out into the reader's buffer.
template <bool throughReceived>
void copiesInFramePieces(benchmark::State& state) {
  Bytes src(kChunk, 0x61), dst(kChunk);
  const size_t piece = framePiece();
  for (auto _ : state) {
    for (size_t at = 0; at < kChunk;) {
      size_t n = std::min(piece, kChunk - at);
      auto sent = wire::GetStreamFrame();
      sent->Data.assign(src.begin() + static_cast<ptrdiff_t>(at), src.begin() + static_cast<ptrdiff_t>(at + n));
      if constexpr (throughReceived) {
        auto received = wire::GetStreamFrame();
        received->Data.assign(sent->Data.begin(), sent->Data.end());
        std::memcpy(dst.data() + at, received->Data.data(), n);
        wire::PutBack(std::move(received));
      } else {
        std::memcpy(dst.data() + at, sent->Data.data(), n);
      }
      wire::PutBack(std::move(sent));
      at += n;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// The floor of a design that copies each byte three times.
void BM_ThreeCopiesInFramePieces(benchmark::State& state) { copiesInFramePieces<true>(state); }
BENCHMARK(BM_ThreeCopiesInFramePieces)->Unit(benchmark::kMicrosecond);

// The two copies BM_StreamWriteFrameSorterRead makes of every byte (into the pooled frame it
// sends, and out of it into the reader's buffer), with nothing else: the floor of that row,
// beside BM_MemcpySameBytes's one copy of the whole MiB.
void BM_TwoCopiesInFramePieces(benchmark::State& state) { copiesInFramePieces<false>(state); }
BENCHMARK(BM_TwoCopiesInFramePieces)->Unit(benchmark::kMicrosecond);

// The stream path with the packet in it: a parked MiB is popped into STREAM frames (the send
// stream's copy), each frame is written into a pooled packet buffer as the packer writes it
// (standing for packing, the wire and opening, which leave the bytes in that buffer), the
// session's parser makes a frame that points into the packet, the receive stream queues it and
// Read copies it out. Beside BM_MemcpySameBytes and BM_StreamWriteFrameSorterRead, whose
// receiver's frame stands for the parser's.
void BM_StreamThroughPackets(benchmark::State& state) {
  BigWindows fc;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto out = newSendStream(0, sender, fc.big(0), protocol::VersionTLS);
  auto in = newReceiveStream(0, sender, fc.big(0), protocol::VersionTLS);
  Bytes src(kChunk, 0x61), dst(kChunk);
  ParkedWriter writer(out, src);
  wire::FrameParser parser(protocol::VersionTLS);
  for (auto _ : state) {
    state.PauseTiming();
    writer.park();
    state.ResumeTiming();
    size_t got = 0, delivered = 0;
    while (got < kChunk) {
      auto [f, more] = out->popStreamFrame(protocol::MaxPacketSizeIPv4);
      if (f) {
        packetBuffer* packet = getPacketBuffer();
        packet->Slice.clear();
        (void)f->frame->Write(packet->Slice, protocol::VersionTLS);
        f->Acked();
        utils::Reader r(packet->Slice);
        auto parsed = parser.ParseNext(r, protocol::Encryption1RTT, packet);
        packet->Drop();
        if (!parsed || !*parsed) {
          state.SkipWithError("parse failed");
          break;
        }
        auto sf = std::static_pointer_cast<wire::StreamFrame>(std::move(*parsed));
        delivered += sf->DataLen();
        (void)in->handleStreamFrame(std::move(sf));
      }
      while (got < delivered) {
        got += in->Read(std::span<uint8_t>(dst.data() + got, delivered - got)).n;
      }
    }
    state.PauseTiming();
    if (!writer.finished()) state.SkipWithError("write failed");
    state.ResumeTiming();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_StreamThroughPackets)->Unit(benchmark::kMicrosecond);

// The receiving end of BM_StreamThroughPackets alone: a MiB of packets, each holding one
// STREAM frame as the packer writes it, is made untimed; the timed part parses every packet
// as the session does (the frame points into the packet, which the session then lets go of),
// files its frame in the receive stream and reads the data out (the one copy on this side).
void BM_ReceivePackets(benchmark::State& state) {
  BigWindows fc;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto in = newReceiveStream(0, sender, fc.big(0), protocol::VersionTLS);
  Bytes src(kChunk, 0x61), dst(kChunk);
  const size_t piece = framePiece();
  wire::FrameParser parser(protocol::VersionTLS);
  std::vector<packetBuffer*> packets;
  ByteCount offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t at = 0; at < kChunk;) {
      wire::StreamFrame f;
      f.Offset = offset;
      f.DataLenPresent = true;
      size_t n = std::min(piece, kChunk - at);
      f.Data.assign(src.begin() + static_cast<ptrdiff_t>(at), src.begin() + static_cast<ptrdiff_t>(at + n));
      packetBuffer* packet = getPacketBuffer();
      packet->Slice.clear();
      (void)f.Write(packet->Slice, protocol::VersionTLS);
      packets.push_back(packet);
      at += n;
      offset += n;
    }
    state.ResumeTiming();
    size_t got = 0;
    for (packetBuffer* packet : packets) {
      utils::Reader r(packet->Slice);
      auto parsed = parser.ParseNext(r, protocol::Encryption1RTT, packet);
      packet->Drop();
      if (!parsed || !*parsed) {
        state.SkipWithError("parse failed");
        break;
      }
      auto sf = std::static_pointer_cast<wire::StreamFrame>(std::move(*parsed));
      const size_t end = got + sf->DataLen();
      (void)in->handleStreamFrame(std::move(sf));
      while (got < end) got += in->Read(std::span<uint8_t>(dst.data() + got, end - got)).n;
    }
    packets.clear();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ReceivePackets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
