// QUIC transport hot paths: frame parsing and packing, and packet sealing through the
// protection layer beside the raw AES-128-GCM rate of the same library in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/wire/frame_parser.h"

namespace {

using namespace quic;
using namespace quic::wire;

// A typical 1-RTT payload: an ACK with a few ranges, a MAX_DATA and a 1000-byte STREAM frame.
std::vector<FramePtr> typicalFrames() {
  std::vector<FramePtr> fs;
  auto ack = std::make_shared<AckFrame>();
  ack->AckRanges = {{1000, 1010}, {990, 995}, {900, 980}};
  ack->DelayTime = std::chrono::microseconds(1200);
  fs.push_back(ack);
  auto md = std::make_shared<MaxDataFrame>();
  md->ByteOffset = 15 << 20;
  fs.push_back(md);
  auto s = std::make_shared<StreamFrame>();
  s->StreamID_ = 4;
  s->Offset = 123456;
  s->DataLenPresent = true;
  s->Data.assign(1000, 0x61);
  fs.push_back(s);
  return fs;
}

void BM_FrameParse(benchmark::State& state) {
  Bytes payload;
  for (auto& f : typicalFrames()) (void)f->Write(payload, VersionTLS);
  FrameParser p(VersionTLS);
  p.SetAckDelayExponent(3);
  int64_t frames = 0;
  for (auto _ : state) {
    utils::Reader r(payload);
    while (true) {
      auto f = p.ParseNext(r, Encryption1RTT);
      if (!f || !*f) break;
      if ((*f)->Kind() == FrameKind::Stream) PutBack(std::static_pointer_cast<StreamFrame>(*f));
      frames++;
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameParse);

void BM_FramePack(benchmark::State& state) {
  auto fs = typicalFrames();
  Bytes out;
  out.reserve(1500);
  int64_t frames = 0;
  for (auto _ : state) {
    out.clear();
    for (auto& f : fs) {
      benchmark::DoNotOptimize(f->Length(VersionTLS));
      (void)f->Write(out, VersionTLS);
      frames++;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_FramePack);

constexpr size_t kPacket = 1200;

// Sealing a 1200-byte 1-RTT packet through the protection layer: AEAD seal plus header
// protection, as the packer does for every packet.
void BM_SealPacketProtectionLayer(benchmark::State& state) {
  congestion::RTTStats rtt;
  handshake::updatableAEAD a(&rtt, nullptr);
  Bytes secret(32, 7);
  a.SetWriteKey(handshake::CipherSuiteByID(0x1301), secret);
  a.SetReadKey(handshake::CipherSuiteByID(0x1301), secret);
  Bytes header{0x41, 1, 2, 3, 4, 0, 0};
  Bytes payload(kPacket - header.size() - 16, 0x42);
  Bytes out;
  out.reserve(kPacket + 64);
  protocol::PacketNumber pn = 0;
  for (auto _ : state) {
    out.assign(header.begin(), header.end());
    a.Seal(out, payload, pn++, header);
    a.EncryptHeader(ByteView(out).subspan(header.size() - 2 + 4, 16), &out[0],
                    std::span<uint8_t>(out).subspan(header.size() - 2, 2));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealPacketProtectionLayer);

// The same AES-128-GCM seal of the same sizes straight through OpenSSL's EVP interface.
void BM_SealRawLibrary(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[16] = {7}, iv[12] = {1};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  Bytes header{0x41, 1, 2, 3, 4, 0, 0};
  Bytes payload(kPacket - header.size() - 16, 0x42);
  Bytes out(kPacket + 64);
  uint64_t pn = 0;
  for (auto _ : state) {
    int outl = 0;
    iv[11] = static_cast<uint8_t>(pn++);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, nullptr, &outl, header.data(), static_cast<int>(header.size()));
    EVP_EncryptUpdate(ctx, out.data(), &outl, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + outl, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + payload.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealRawLibrary);

}  // namespace

BENCHMARK_MAIN();
