#include "engine/consensus/wal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/types/test_util.h"
#include "platform/encoding/crc32c.h"
#include "platform/testing/temp_dir.h"

namespace engine::consensus {
namespace {

using platform::testing::TempDir;

WALMessagePtr EndHeight(int64_t h) {
  auto m = std::make_shared<EndHeightMessage>();
  m->Height = h;
  return m;
}

WALMessagePtr Step(int64_t h, int64_t r) {
  auto m = std::make_shared<EventDataRoundState>();
  m->Height = h;
  m->Round = r;
  m->Step = "RoundStepPropose";
  return m;
}

// A decoder over an in-memory byte string, with the group reader's contract.
struct MemSource {
  std::string data;
  size_t pos = 0;
  libs::autofile::GroupReader::ReadResult Read(std::span<char> b) {
    if (b.empty()) return {0, platform::Error("given empty slice")};
    size_t n = std::min(b.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, b.data());
    pos += n;
    if (n < b.size()) return {n, libs::autofile::ErrEOF()};
    return {n, std::nullopt};
  }
};

std::string FrameOf(const WALMessagePtr& m) {
  auto f = WALEncoder::Frame(TimedWALMessage{platform::gotext::Time::Unix(1600000000, 5), m});
  EXPECT_TRUE(f);
  return *f;
}

TEST(WALCodec, Crc32cKnownValue) {
  // The standard check value of CRC-32C.
  EXPECT_EQ(platform::encoding::Crc32c(platform::AsBytes("123456789")), 0xE3069283u);
}

TEST(WALCodec, RoundTripAndRecordLayout) {
  auto frame = FrameOf(EndHeight(7));
  ASSERT_GE(frame.size(), 8u);
  auto payload = platform::AsBytes(frame).subspan(8);
  uint32_t crc = uint32_t(uint8_t(frame[0])) << 24 | uint32_t(uint8_t(frame[1])) << 16 |
                 uint32_t(uint8_t(frame[2])) << 8 | uint8_t(frame[3]);
  uint32_t len = uint32_t(uint8_t(frame[4])) << 24 | uint32_t(uint8_t(frame[5])) << 16 |
                 uint32_t(uint8_t(frame[6])) << 8 | uint8_t(frame[7]);
  EXPECT_EQ(crc, platform::encoding::Crc32c(payload));
  EXPECT_EQ(len, payload.size());

  MemSource src{frame + FrameOf(Step(8, 1))};
  WALDecoder dec([&](std::span<char> b) { return src.Read(b); });
  auto a = dec.Decode();
  ASSERT_TRUE(a) << a.error().Text();
  auto* eh = dynamic_cast<const EndHeightMessage*>(a->Msg.get());
  ASSERT_TRUE(eh);
  EXPECT_EQ(eh->Height, 7);
  EXPECT_EQ(a->Time.UnixSeconds(), 1600000000);
  auto b = dec.Decode();
  ASSERT_TRUE(b);
  EXPECT_EQ(dynamic_cast<const EventDataRoundState*>(b->Msg.get())->Round, 1);
  auto end = dec.Decode();
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEOF(end.error()));
}

TEST(WALCodec, DamagedInputTable) {
  std::string good = FrameOf(EndHeight(3));
  struct Case {
    std::string name;
    std::string bytes;
    bool eof;           // a clean end
    std::string want;   // text of the corruption error
  };
  std::string flipped = good;
  flipped.back() ^= 0x01;
  std::string zeroLen = std::string("\0\0\0\0\0\0\0\0", 8);
  std::string tooLong = std::string("\0\0\0\0", 4) + std::string("\x00\x10\x00\x19", 4);  // 1,048,601
  uint32_t actual = platform::encoding::Crc32c(platform::AsBytes(flipped).subspan(8));
  uint32_t stored = platform::encoding::Crc32c(platform::AsBytes(good).subspan(8));
  std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"two bytes of checksum", good.substr(0, 2), true, ""},
      {"six bytes", good.substr(0, 6), false, "DataCorruptionError[failed to read length: EOF]"},
      {"cut inside the payload", good.substr(0, good.size() - 1), false,
       "DataCorruptionError[failed to read data: EOF (read: " + std::to_string(good.size() - 9) +
           ", wanted: " + std::to_string(good.size() - 8) + ")]"},
      {"length zero", zeroLen, false,
       "DataCorruptionError[failed to read data: given empty slice (read: 0, wanted: 0)]"},
      {"length above the maximum", tooLong, false,
       "DataCorruptionError[length 1048601 exceeded maximum possible value of 1048600 bytes]"},
      {"changed payload byte", flipped, false,
       "DataCorruptionError[checksums do not match: read: " + std::to_string(stored) +
           ", actual: " + std::to_string(actual) + "]"},
  };
  for (const auto& c : cases) {
    MemSource src{c.bytes};
    WALDecoder dec([&](std::span<char> b) { return src.Read(b); });
    auto r = dec.Decode();
    ASSERT_FALSE(r) << c.name;
    if (c.eof) {
      EXPECT_TRUE(IsEOF(r.error())) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(IsDataCorruptionError(r.error())) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
  // A well-framed payload that is not a record.
  std::string junk = "\x01\x02\x03";
  uint32_t crc = platform::encoding::Crc32c(platform::AsBytes(junk));
  std::string frame;
  for (int s = 24; s >= 0; s -= 8) frame.push_back(char(crc >> s));
  frame += std::string("\0\0\0\x03", 4) + junk;
  MemSource src{frame};
  WALDecoder dec([&](std::span<char> b) { return src.Read(b); });
  auto r = dec.Decode();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("DataCorruptionError[failed to decode data: "));
}

TEST(WALCodec, PayloadSizeLimitIsShared) {
  // A time-out-free record whose payload is sized exactly: a step record with a long name.
  auto sized = [](size_t payload) {
    auto m = std::make_shared<EventDataRoundState>();
    m->Height = 1;
    m->Step = std::string(payload, 'x');
    for (;;) {
      auto bz = Cdc().MustMarshalBinaryBare(TimedWALMessage{platform::gotext::Time::Unix(1600000000, 5), m});
      if (bz.size() == payload) return m;
      m->Step.resize(m->Step.size() - (bz.size() - payload));
    }
  };
  auto ok = WALEncoder::Frame(TimedWALMessage{platform::gotext::Time::Unix(1600000000, 5), sized(kMaxMsgSizeBytes)});
  ASSERT_TRUE(ok);
  MemSource src{*ok};
  WALDecoder dec([&](std::span<char> b) { return src.Read(b); });
  EXPECT_TRUE(dec.Decode());
  auto big = WALEncoder::Frame(TimedWALMessage{platform::gotext::Time::Unix(1600000000, 5), sized(kMaxMsgSizeBytes + 1)});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "msg is too big: 1048601 bytes, max: 1048600 bytes");
}

TEST(BaseWAL, NewLogStartsWithEndHeightZeroAndSearchFindsHeights) {
  TempDir dir;
  std::string path = (dir.path / "cs.wal" / "wal").string();
  {
    auto wal = BaseWAL::New(path);
    ASSERT_TRUE(wal) << wal.error().Text();
    ASSERT_TRUE((*wal)->Start());
    for (int64_t h = 1; h <= 3; ++h) {
      ASSERT_TRUE((*wal)->Write(Step(h, 0)));
      ASSERT_TRUE((*wal)->WriteSync(EndHeight(h)));
    }
    ASSERT_TRUE((*wal)->Write(Step(4, 0)));
    ASSERT_TRUE((*wal)->Stop());
    (*wal)->Wait();
  }
  auto wal = BaseWAL::New(path);
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->Start());  // not empty: no second end-height 0
  auto zero = (*wal)->SearchForEndHeight(0, {});
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->found);
  auto first = zero->reader->Decode();
  ASSERT_TRUE(first);
  EXPECT_EQ(dynamic_cast<const EventDataRoundState*>(first->Msg.get())->Height, 1);

  auto r = (*wal)->SearchForEndHeight(3, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->found);
  auto next = r->reader->Decode();
  ASSERT_TRUE(next);
  EXPECT_EQ(dynamic_cast<const EventDataRoundState*>(next->Msg.get())->Height, 4);
  auto missing = (*wal)->SearchForEndHeight(4, {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  ASSERT_TRUE((*wal)->Stop());
}

TEST(BaseWAL, SearchSkipsCorruptRecordsOnlyWhenAsked) {
  TempDir dir;
  std::string path = (dir.path / "wal").string();
  {
    auto wal = BaseWAL::New(path);
    ASSERT_TRUE(wal);
    ASSERT_TRUE((*wal)->Start());
    ASSERT_TRUE((*wal)->WriteSync(Step(1, 0)));
    ASSERT_TRUE((*wal)->WriteSync(EndHeight(1)));
    ASSERT_TRUE((*wal)->Stop());
  }
  // Damage the payload of the step record (its length stays intact).
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    size_t first = 8 + (uint32_t(uint8_t(all[4])) << 24 | uint32_t(uint8_t(all[5])) << 16 |
                        uint32_t(uint8_t(all[6])) << 8 | uint8_t(all[7]));
    f.seekp(static_cast<std::streamoff>(first + 12));
    f.put(char(all[first + 12] ^ 0x55));
  }
  auto wal = BaseWAL::New(path);
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->Start());
  auto strict = (*wal)->SearchForEndHeight(1, {});
  ASSERT_FALSE(strict);
  EXPECT_TRUE(IsDataCorruptionError(strict.error()));
  auto lenient = (*wal)->SearchForEndHeight(1, WALSearchOptions{true});
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->found);
  ASSERT_TRUE((*wal)->Stop());
}

TEST(BaseWAL, RecordsSurviveRotation) {
  TempDir dir;
  std::string path = (dir.path / "wal").string();
  auto wal = BaseWAL::New(path);
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->Start());
  ASSERT_TRUE((*wal)->WriteSync(Step(1, 0)));
  (*wal)->Group().RotateFile();
  ASSERT_TRUE((*wal)->WriteSync(EndHeight(1)));
  ASSERT_TRUE((*wal)->WriteSync(Step(2, 0)));
  auto r = (*wal)->SearchForEndHeight(1, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->found);
  auto next = r->reader->Decode();
  ASSERT_TRUE(next);
  EXPECT_EQ(dynamic_cast<const EventDataRoundState*>(next->Msg.get())->Height, 2);
  auto zero = (*wal)->SearchForEndHeight(0, {});
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->found);
  auto rec = zero->reader->Decode();
  ASSERT_TRUE(rec);  // read back whole from the rotated file
  EXPECT_EQ(dynamic_cast<const EventDataRoundState*>(rec->Msg.get())->Height, 1);
  ASSERT_TRUE((*wal)->Stop());
}

}  // namespace
}  // namespace engine::consensus
