#include "quic/internal/wire/frames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quic/internal/utils/varint.h"
#include "quic/internal/wire/frame_parser.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;

Bytes enc(const Frame& f) {
  Bytes b;
  EXPECT_TRUE(f.Write(b, VersionTLS));
  EXPECT_EQ(f.Length(VersionTLS), b.size()) << f.TypeName();
  return b;
}

Result<FramePtr> parse1(const Bytes& b, EncryptionLevel l = Encryption1RTT, uint8_t exp = 3) {
  FrameParser p(VersionTLS);
  p.SetAckDelayExponent(exp);
  utils::Reader r(b);
  return p.ParseNext(r, l);
}

TEST(AckFrame, EncodesRangesAndDelay) {
  AckFrame f;
  f.AckRanges = {{5, 10}, {1, 2}};
  EXPECT_EQ(enc(f), (Bytes{0x02, 0x0a, 0x00, 0x01, 0x05, 0x01, 0x01}));
  auto p = parse1(enc(f));
  ASSERT_TRUE(p.has_value());
  auto& a = static_cast<AckFrame&>(**p);
  EXPECT_EQ(a.AckRanges, f.AckRanges);
  for (PacketNumber n : {1, 2, 5, 10}) EXPECT_TRUE(a.AcksPacket(n)) << n;
  for (PacketNumber n : {0, 3, 4, 11}) EXPECT_FALSE(a.AcksPacket(n)) << n;

  AckFrame d;
  d.AckRanges = {{0, 0}};
  d.DelayTime = 1ms;
  Bytes b = enc(d);
  EXPECT_EQ(b[2], 0x40);
  EXPECT_EQ(b[3], 0x7d);
  auto back = parse1(b, EncryptionInitial, 10);  // the Initial level always uses exponent 3
  EXPECT_EQ(static_cast<AckFrame&>(**back).DelayTime, 1ms);
}

TEST(AckFrame, RefusesBadRangesAndHonoursExponent) {
  EXPECT_EQ(parse1(Bytes{0x02, 0x05, 0x00, 0x00, 0x06}).error().Text(),
            "FRAME_ENCODING_ERROR (frame type: 0x2): invalid first ACK range");
  // Gap reaching below zero.
  EXPECT_EQ(parse1(Bytes{0x02, 0x05, 0x00, 0x01, 0x00, 0x05, 0x00}).error().Text(),
            "FRAME_ENCODING_ERROR (frame type: 0x2): AckFrame: ACK frame contains invalid ACK ranges");
  Bytes ecn{0x03, 0x05, 0x00, 0x00, 0x00, 1, 2, 3};
  auto e = parse1(ecn);
  ASSERT_TRUE(e.has_value());
  Bytes ecnShort{0x03, 0x05, 0x00, 0x00, 0x00, 1};
  EXPECT_FALSE(parse1(ecnShort).has_value());
  Bytes one{0x02, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(static_cast<AckFrame&>(**parse1(one, Encryption1RTT, 10)).DelayTime, 1024us);
  EXPECT_EQ(static_cast<AckFrame&>(**parse1(one, EncryptionHandshake, 10)).DelayTime, 8us);
}

TEST(AckFrame, CutsRangesToTheSizeLimit) {
  AckFrame f;
  PacketNumber top = 1'000'000'000;
  for (int i = 0; i < 400; ++i) f.AckRanges.push_back({top - i * 100000 - 10, top - i * 100000});
  size_t k = f.numEncodableAckRanges();
  ASSERT_LT(k, f.AckRanges.size());
  Bytes b = enc(f);
  EXPECT_LE(b.size(), MaxAckFrameSize);
  auto p = parse1(b);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(static_cast<AckFrame&>(**p).AckRanges.size(), k);
}

TEST(StreamFrame, WireFormsAndLimits) {
  StreamFrame f;
  f.StreamID_ = 4;
  f.Data = {'a', 'b', 'c'};
  f.DataLenPresent = true;
  f.FinBit = true;
  EXPECT_EQ(enc(f), (Bytes{0x0b, 0x04, 0x03, 'a', 'b', 'c'}));
  f.Offset = 16;
  EXPECT_EQ(enc(f), (Bytes{0x0f, 0x04, 0x10, 0x03, 'a', 'b', 'c'}));

  auto noLen = parse1(Bytes{0x08, 0x01, 'x', 'y', 'z'});
  EXPECT_EQ(static_cast<StreamFrame&>(**noLen).Data, (Bytes{'x', 'y', 'z'}));
  Bytes big{0x0a, 0x01};
  utils::WriteVarInt(big, 2000);
  big.resize(big.size() + 2000, 0);
  EXPECT_EQ(parse1(big).error().Text(), "FRAME_ENCODING_ERROR (frame type: 0xa): EOF");

  // Offset plus length may reach 2^62-1 but not 2^62.
  for (auto [offset, ok] : {std::pair{MaxByteCount - 1, true}, std::pair{MaxByteCount, false}}) {
    Bytes o{0x0e, 0x01};
    utils::WriteVarInt(o, offset);
    utils::WriteVarInt(o, 1);
    o.push_back('q');
    auto r = parse1(o);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().Text(),
                "FRAME_ENCODING_ERROR (frame type: 0xe): FRAME_ENCODING_ERROR: stream data overflows maximum offset");
    }
  }

  StreamFrame empty;
  Bytes b;
  EXPECT_EQ(empty.Write(b, VersionTLS).error().Text(),
            "StreamFrame: attempting to write empty frame without FIN");
  empty.FinBit = true;
  EXPECT_TRUE(empty.Write(b, VersionTLS));
}

// The parser fills pooled frames that still hold an earlier frame's bytes, longer or shorter:
// each parsed frame holds exactly its own data, and short input fails as it always did.
TEST(StreamFrame, ParsedDataIsExactlyTheFramesBytesInReusedFrames) {
  struct Case {
    const char* name;
    size_t len;     // the length field
    size_t given;   // data bytes actually present
    uint8_t fill;
    const char* err;  // nullptr: parses
  };
  const Case cases[] = {
      {"long, into a fresh pooled frame", 1300, 1300, 0x11, nullptr},
      {"shorter, into the frame just given back", 200, 200, 0x22, nullptr},
      {"long again, over the shorter one", 1300, 1300, 0x33, nullptr},
      {"below the pooling size", 5, 5, 0x44, nullptr},
      {"FIN only", 0, 0, 0x00, nullptr},
      {"cut short", 300, 100, 0x55, "FRAME_ENCODING_ERROR (frame type: 0xf): unexpected EOF"},
      {"no data at all", 300, 0, 0x66, "FRAME_ENCODING_ERROR (frame type: 0xf): EOF"},
      {"short frame cut short", 50, 10, 0x77, "FRAME_ENCODING_ERROR (frame type: 0xf): unexpected EOF"},
  };
  ByteCount offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b{0x0f, 0x04};  // offset, length and FIN present
    utils::WriteVarInt(b, offset);
    utils::WriteVarInt(b, c.len);
    b.insert(b.end(), c.given, c.fill);
    auto r = parse1(b);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto f = std::static_pointer_cast<StreamFrame>(*r);
    EXPECT_EQ(f->Offset, offset);
    EXPECT_TRUE(f->FinBit);
    EXPECT_EQ(f->Data, Bytes(c.len, c.fill));
    offset += c.len;
    PutBack(std::move(f));
  }
}

// Each thread takes back the frames it gave back, newest first, without the shared pool; a frame
// given back while the thread ends, once its own frames are gone (here by a thread-local object
// made before them, so destroyed after them), goes to the shared pool rather than into the
// stack that is gone, where it would be lost.
struct LateGiver {
  std::shared_ptr<StreamFrame> frame;
  ~LateGiver() { PutBack(std::move(frame)); }
};
thread_local LateGiver late;

TEST(StreamFramePool, ThreadsKeepTheirOwnFramesAndLateFramesReachTheSharedPool) {
  size_t sharedAtTheEnd = 0;
  std::thread([&] {
    late.frame = nullptr;  // made now, before the thread's own frames
    std::vector<std::shared_ptr<StreamFrame>> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(GetStreamFrame());
    std::vector<StreamFrame*> given;
    for (auto& f : taken) {
      given.push_back(f.get());
      PutBack(std::move(f));
    }
    const size_t shared = sharedStreamFrames();
    for (size_t i = 0; i < 3; ++i) {
      taken[i] = GetStreamFrame();
      EXPECT_EQ(taken[i].get(), given[2 - i]);
    }
    EXPECT_EQ(sharedStreamFrames(), shared) << "own frames came from the shared pool";
    for (auto& f : taken) PutBack(std::move(f));
    late.frame = GetStreamFrame();
    EXPECT_EQ(late.frame.get(), given[0]);
    sharedAtTheEnd = sharedStreamFrames();
  }).join();
  EXPECT_EQ(sharedStreamFrames(), sharedAtTheEnd + 1);
}

TEST(StreamFrame, MaxDataLenAndSplit) {
  StreamFrame f;
  f.DataLenPresent = true;
  struct {
    ByteCount s, want;
  } cases[] = {{2, 0}, {3, 0}, {4, 1}, {66, 63}, {67, 63}, {100, 96}, {1000, 996}};
  for (auto c : cases) EXPECT_EQ(f.MaxDataLen(c.s, VersionTLS), c.want) << c.s;

  // A pooled frame keeps whatever its last user left in it (another test's thread may have
  // given it back): set every field the split looks at.
  auto big = GetStreamFrame();
  big->StreamID_ = 0;
  big->Offset = 0;
  big->Data.clear();
  big->DataLenPresent = true;
  big->FinBit = true;
  for (int i = 0; i < 100; ++i) big->Data.push_back(static_cast<uint8_t>(i));
  auto [first, split] = big->MaybeSplitOffFrame(50, VersionTLS);
  ASSERT_TRUE(split);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Offset, 0u);
  EXPECT_EQ(first->Data.size(), 47u);
  EXPECT_FALSE(first->FinBit);
  EXPECT_EQ(big->Offset, 47u);
  EXPECT_EQ(big->Data.size(), 53u);
  EXPECT_EQ(big->Data[0], 47);
  EXPECT_TRUE(big->FinBit);
  auto [none, s2] = big->MaybeSplitOffFrame(1000, VersionTLS);
  EXPECT_FALSE(none);
  EXPECT_FALSE(s2);
  auto [none2, s3] = big->MaybeSplitOffFrame(2, VersionTLS);
  EXPECT_FALSE(none2);
  EXPECT_TRUE(s3);
  PutBack(first);
  PutBack(big);
}

TEST(Frames, RoundTripEveryType) {
  std::vector<FramePtr> frames;
  frames.push_back(std::make_shared<PingFrame>());
  auto rs = std::make_shared<ResetStreamFrame>();
  rs->StreamID_ = 5, rs->ErrorCode = 0x1234, rs->ByteOffset = 1 << 20;
  frames.push_back(rs);
  auto ss = std::make_shared<StopSendingFrame>();
  ss->StreamID_ = 9, ss->ErrorCode = 7;
  frames.push_back(ss);
  auto cr = std::make_shared<CryptoFrame>();
  cr->Offset = 100, cr->Data = {1, 2, 3};
  frames.push_back(cr);
  auto nt = std::make_shared<NewTokenFrame>();
  nt->Token = {4, 5};
  frames.push_back(nt);
  auto md = std::make_shared<MaxDataFrame>();
  md->ByteOffset = 99999;
  frames.push_back(md);
  auto msd = std::make_shared<MaxStreamDataFrame>();
  msd->StreamID_ = 3, msd->ByteOffset = 77;
  frames.push_back(msd);
  auto ms = std::make_shared<MaxStreamsFrame>();
  ms->Type = StreamTypeUni, ms->MaxStreamNum = MaxStreamCount;
  frames.push_back(ms);
  auto db = std::make_shared<DataBlockedFrame>();
  db->DataLimit = 5;
  frames.push_back(db);
  auto sdb = std::make_shared<StreamDataBlockedFrame>();
  sdb->StreamID_ = 8, sdb->DataLimit = 6;
  frames.push_back(sdb);
  auto sb = std::make_shared<StreamsBlockedFrame>();
  sb->Type = StreamTypeBidi, sb->StreamLimit = 12;
  frames.push_back(sb);
  auto nc = std::make_shared<NewConnectionIDFrame>();
  nc->SequenceNumber = 4, nc->RetirePriorTo = 2, nc->ConnectionID_ = ConnectionID(Bytes{1, 2, 3, 4});
  nc->StatelessResetToken.fill(0xee);
  frames.push_back(nc);
  auto rc = std::make_shared<RetireConnectionIDFrame>();
  rc->SequenceNumber = 3;
  frames.push_back(rc);
  auto pc = std::make_shared<PathChallengeFrame>();
  pc->Data = {1, 2, 3, 4, 5, 6, 7, 8};
  frames.push_back(pc);
  auto pr = std::make_shared<PathResponseFrame>();
  pr->Data = {8, 7, 6, 5, 4, 3, 2, 1};
  frames.push_back(pr);
  auto cc = std::make_shared<ConnectionCloseFrame>();
  cc->ErrorCode = 0xa, cc->FrameType = 0x8, cc->ReasonPhrase = "why";
  frames.push_back(cc);
  auto ca = std::make_shared<ConnectionCloseFrame>();
  ca->IsApplicationError = true, ca->ErrorCode = 0x42;
  frames.push_back(ca);

  Bytes payload;
  for (auto& f : frames) platform::Append(payload, enc(*f));
  FrameParser p(VersionTLS);
  utils::Reader r(payload);
  for (auto& f : frames) {
    auto got = p.ParseNext(r, Encryption1RTT);
    ASSERT_TRUE(got.has_value()) << f->TypeName() << ": " << got.error().Text();
    ASSERT_TRUE(*got);
    EXPECT_EQ(enc(**got), enc(*f)) << f->TypeName();
  }
  EXPECT_EQ(*p.ParseNext(r, Encryption1RTT), nullptr);

  // Every truncation of the payload parses a prefix of the frames and then fails cleanly or
  // yields a shorter last frame (STREAM data running to the end); nothing reads past the cut.
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    Bytes part(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut));
    FrameParser q(VersionTLS);
    utils::Reader rr(part);
    size_t n = 0;
    while (n <= frames.size()) {
      auto f = q.ParseNext(rr, Encryption1RTT);
      if (!f || !*f) break;
      n++;
    }
    EXPECT_LE(n, frames.size());
  }
}

TEST(Frames, FieldChecks) {
  struct Case {
    Bytes b;
    std::string err;
  } cases[] = {
      {{0x12, 0xd0, 0, 0, 0, 0, 0, 0, 1}, "1152921504606846977 exceeds the maximum stream count"},
      {{0x16, 0xd0, 0, 0, 0, 0, 0, 0, 1}, "1152921504606846977 exceeds the maximum stream count"},
      {{0x18, 0x04, 0x05, 0x04, 1, 2, 3, 4}, "Retire Prior To value (5) larger than Sequence Number (4)"},
      {{0x18, 0x05, 0x00, 21}, "invalid connection ID length: 21"},
      {{0x07, 0x00}, "token must not be empty"},
      {{0x07, 0x05, 1}, "EOF"},
      {{0x06, 0x00, 0x05, 1}, "EOF"},
      {{0x1c, 0x00, 0x00, 0x09, 'a'}, "EOF"},
      {{0x1a, 1, 2, 3}, "EOF"},
      {{0x1b, 1, 2, 3, 4, 5, 6, 7}, "EOF"},
      {{0x18, 0x05, 0x00, 0x00, 1, 2}, "EOF"},
      {{0x10}, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = parse1(c.b);
    ASSERT_FALSE(r.has_value()) << c.err;
    auto q = ToQuicError(r.error());
    EXPECT_EQ(q.ErrorCode_, qerr::FrameEncodingError);
    EXPECT_EQ(q.FrameType, c.b[0]);
    EXPECT_EQ(q.ErrorMessage, c.err);
  }
  auto cc0 = parse1(Bytes{0x1d, 0x00, 0x00});
  ASSERT_TRUE(cc0.has_value());
  EXPECT_EQ(static_cast<ConnectionCloseFrame&>(**cc0).ReasonPhrase, "");
  EXPECT_TRUE(parse1(Bytes{0x18, 0x05, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(FrameParser, PaddingLevelsAndUnknownTypes) {
  FrameParser p(VersionTLS);
  Bytes pad(10, 0);
  utils::Reader r(pad);
  auto none = p.ParseNext(r, EncryptionInitial);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  Bytes ping{0, 0, 1};
  utils::Reader r2(ping);
  EXPECT_EQ((*p.ParseNext(r2, EncryptionInitial))->Kind(), FrameKind::Ping);
  EXPECT_EQ(*p.ParseNext(r2, EncryptionInitial), nullptr);

  for (uint8_t t : {0x1e, 0x40, 0xff}) {
    auto e = parse1(Bytes{t, 0, 0});
    EXPECT_EQ(e.error().Text(), fmt::format("FRAME_ENCODING_ERROR (frame type: {:#x}): unknown frame type", t));
  }
  EXPECT_EQ(parse1(Bytes{0x08, 0x01, 'a'}, EncryptionInitial).error().Text(),
            "FRAME_ENCODING_ERROR (frame type: 0x8): StreamFrame not allowed at encryption level Initial");
  EXPECT_EQ(parse1(Bytes{0x0b, 0x01, 0x01, 'a'}, EncryptionHandshake).error().Text(),
            "FRAME_ENCODING_ERROR (frame type: 0xb): StreamFrame not allowed at encryption level Handshake");
  EXPECT_EQ(parse1(Bytes{0x07, 0x01, 'a'}, EncryptionHandshake).error().Text(),
            "FRAME_ENCODING_ERROR (frame type: 0x7): NewTokenFrame not allowed at encryption level Handshake");
  EXPECT_FALSE(parse1(Bytes{0x01}, EncryptionUnspecified).has_value());
  for (Bytes ok : {Bytes{0x06, 0, 1, 'x'}, Bytes{0x02, 0, 0, 0, 0}, Bytes{0x03, 0, 0, 0, 0, 0, 0, 0},
                   Bytes{0x1c, 0, 0, 0}, Bytes{0x1d, 0, 0}, Bytes{0x01}})
    for (auto l : {EncryptionInitial, EncryptionHandshake}) EXPECT_TRUE(parse1(ok, l).has_value());
}

struct Lines {
  std::vector<std::string> v;
};
void sink(const std::string& l, void* c) { static_cast<Lines*>(c)->v.push_back(l); }

TEST(FrameParser, LogFrameLines) {
  AckFrame a;
  a.AckRanges = {{5, 10}, {1, 2}};
  a.DelayTime = 1ms;
  Lines l;
  LogFrame(*utils::NewLogger(utils::LogLevelInfo, "", sink, &l), a, false);
  EXPECT_TRUE(l.v.empty());
  auto dbg = utils::NewLogger(utils::LogLevelDebug, "", sink, &l);
  LogFrame(*dbg, a, false);
  StreamFrame s;
  s.StreamID_ = 4, s.Offset = 16, s.Data = {1, 2}, s.FinBit = true;
  LogFrame(*dbg, s, true);
  PathChallengeFrame pc;
  pc.Data = {0, 1, 2, 3, 4, 5, 6, 0xab};
  LogFrame(*dbg, pc, true);
  // The peer's reason text is quoted, so it cannot break the log line.
  ConnectionCloseFrame cc;
  cc.ErrorCode = 0x7;
  cc.FrameType = 0x1c;
  cc.ReasonPhrase = "bad\nline \"x\"";
  LogFrame(*dbg, cc, false);
  ASSERT_EQ(l.v.size(), 4u);
  EXPECT_EQ(l.v[3],
            "\t<- &wire.ConnectionCloseFrame{IsApplicationError:false, ErrorCode:0x7, FrameType:0x1c, "
            "ReasonPhrase:\"bad\\nline \\\"x\\\"\"}");
  EXPECT_EQ(l.v[2], "\t-> &wire.PathChallengeFrame{Data:[8]uint8{0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0xab}}");
  EXPECT_EQ(l.v[0],
            "\t<- &wire.AckFrame{LargestAcked: 0xa, LowestAcked: 0x1, AckRanges: {{Largest: 0xa, Smallest: 0x5}, "
            "{Largest: 0x2, Smallest: 0x1}}, DelayTime: 1ms}");
  EXPECT_EQ(l.v[1],
            "\t-> &wire.StreamFrame{StreamID: 4, FinBit: true, Offset: 0x10, Data length: 0x2, Offset + Data length: 0x12}");
}

}  // namespace
}  // namespace quic::wire
