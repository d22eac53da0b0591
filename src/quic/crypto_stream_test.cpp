#include "quic/crypto_stream.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

using protocol::EncryptionLevel;

wire::CryptoFrame frame(ByteCount off, Bytes data) {
  wire::CryptoFrame f;
  f.Offset = off;
  f.Data = std::move(data);
  return f;
}

// A handshake message of `type` with a body of `n` bytes.
Bytes message(uint8_t type, size_t n, uint8_t fill = 0x42) {
  Bytes m = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  m.insert(m.end(), n, fill);
  return m;
}

struct RecordingHandler : cryptoMessageHandler {
  std::vector<std::pair<Bytes, EncryptionLevel>> got;
  int finishAfter = -1;  // HandleMessage returns true for this message index
  bool HandleMessage(ByteView msg, EncryptionLevel level) override {
    got.emplace_back(Bytes(msg.begin(), msg.end()), level);
    return static_cast<int>(got.size()) - 1 == finishAfter;
  }
};

struct Fixture {
  RecordingHandler handler;
  std::unique_ptr<cryptoStreamImpl> initial = newCryptoStream(), handshake = newCryptoStream(),
                                    oneRTT = newCryptoStream();
  cryptoStreamManager mgr{&handler, initial.get(), handshake.get(), oneRTT.get()};
};

qerr::ErrorCode codeOf(const Error& e) { return e.Quic() ? e.Quic()->ErrorCode_ : 0; }

TEST(CryptoStream, SixteenKiBPerLevel) {
  auto s = newCryptoStream();
  EXPECT_TRUE(s->HandleCryptoFrame(frame(16384 - 100, Bytes(100, 1))));
  auto r = s->HandleCryptoFrame(frame(16384 - 100, Bytes(101, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), qerr::CryptoBufferExceeded);
  EXPECT_EQ(r.error().Quic()->ErrorMessage,
            "received invalid offset 16385 on crypto stream, maximum allowed 16384");
}

TEST(CryptoStream, MessagesAreCutByTheirHeader) {
  Fixture f;
  Bytes a = message(1, 10), b = message(2, 300, 7);
  Bytes both = a;
  platform::Append(both, b);
  ASSERT_TRUE(f.mgr.HandleCryptoFrame(frame(0, both), protocol::EncryptionInitial));
  ASSERT_EQ(f.handler.got.size(), 2u);
  EXPECT_EQ(f.handler.got[0].first, a);
  EXPECT_EQ(f.handler.got[1].first, b);
  EXPECT_EQ(f.handler.got[1].second, protocol::EncryptionInitial);
}

TEST(CryptoStream, FirstMessageEndingTheLevelStopsTheRest) {
  Fixture f;
  f.handler.finishAfter = 0;
  Bytes both = message(1, 10);
  platform::Append(both, message(2, 10));
  auto r = f.mgr.HandleCryptoFrame(frame(0, both), protocol::EncryptionInitial);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(f.handler.got.size(), 1u);
}

TEST(CryptoStream, MessageInReversedFramesIsHandedOutOnceComplete) {
  Fixture f;
  Bytes m = message(8, 600, 9);
  Bytes p0(m.begin(), m.begin() + 200), p1(m.begin() + 200, m.begin() + 400),
      p2(m.begin() + 400, m.end());
  ASSERT_TRUE(f.mgr.HandleCryptoFrame(frame(400, p2), protocol::EncryptionHandshake));
  ASSERT_TRUE(f.mgr.HandleCryptoFrame(frame(200, p1), protocol::EncryptionHandshake));
  EXPECT_TRUE(f.handler.got.empty());
  ASSERT_TRUE(f.mgr.HandleCryptoFrame(frame(0, p0), protocol::EncryptionHandshake));
  ASSERT_EQ(f.handler.got.size(), 1u);
  EXPECT_EQ(f.handler.got[0].first, m);
}

TEST(CryptoStream, FinishedLevelTakesOnlyRetransmissions) {
  Fixture f;
  f.handler.finishAfter = 0;
  Bytes sh = message(2, 90);
  ASSERT_TRUE(f.mgr.HandleCryptoFrame(frame(0, sh), protocol::EncryptionInitial));
  // A retransmission of the ServerHello: ignored.
  auto again = f.mgr.HandleCryptoFrame(frame(0, sh), protocol::EncryptionInitial);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(f.handler.got.size(), 1u);
  auto more = f.mgr.HandleCryptoFrame(frame(90, Bytes(10, 0)), protocol::EncryptionInitial);
  ASSERT_FALSE(more);
  EXPECT_EQ(codeOf(more.error()), qerr::ProtocolViolation);
  EXPECT_EQ(more.error().Quic()->ErrorMessage,
            "received crypto data after change of encryption level");
}

TEST(CryptoStream, FinishWithDataBeyondAGapFails) {
  Fixture f;
  f.handler.finishAfter = 0;
  ASSERT_TRUE(f.mgr.HandleCryptoFrame(frame(200, Bytes(10, 0)), protocol::EncryptionInitial));
  auto r = f.mgr.HandleCryptoFrame(frame(0, message(2, 50)), protocol::EncryptionInitial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "encryption level changed, but crypto stream has more data to read");
}

TEST(CryptoStream, UnexpectedLevel) {
  Fixture f;
  auto r = f.mgr.HandleCryptoFrame(frame(0, message(1, 1)), protocol::EncryptionUnspecified);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "received CRYPTO frame with unexpected encryption level: unknown");
}

TEST(CryptoStream, WritesLeaveAsFramesAtConsecutiveOffsets) {
  auto s = newCryptoStream();
  Bytes data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  ASSERT_EQ(*s->Write(data), 1500u);
  Bytes got;
  ByteCount off = 0;
  while (s->HasData()) {
    auto f = s->PopCryptoFrame(600);
    EXPECT_LE(f->Length(protocol::VersionTLS), 600u);
    EXPECT_EQ(f->Offset, off);
    off += f->Data.size();
    platform::Append(got, f->Data);
  }
  EXPECT_EQ(got, data);
}

struct QueueRecorder : controlFrameQueue {
  std::vector<wire::FramePtr> frames;
  void QueueControlFrame(wire::FramePtr f) override { frames.push_back(std::move(f)); }
};

TEST(CryptoStream, PostHandshakeWritesAreCutIntoFramesOfAtMost1000Bytes) {
  QueueRecorder q;
  postHandshakeCryptoStream s(newCryptoStream(), &q);
  ASSERT_EQ(*s.Write(Bytes(2500, 3)), 2500u);
  EXPECT_FALSE(s.HasData());
  ASSERT_EQ(q.frames.size(), 3u);
  ByteCount off = 0;
  for (auto& fp : q.frames) {
    auto* f = static_cast<wire::CryptoFrame*>(fp.get());
    EXPECT_EQ(f->Offset, off);
    EXPECT_LE(f->Length(protocol::VersionTLS), 1000u);
    off += f->Data.size();
  }
  EXPECT_EQ(off, 2500u);
}

}  // namespace
}  // namespace quic
