#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "platform/error.h"
#include "quic/internal/utils/inline_function.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/minmax.h"
#include "quic/internal/utils/varint.h"

namespace quic::utils {
namespace {

TEST(VarInt, EncodingsTable) {
  struct Case {
    uint64_t v;
    Bytes enc;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {maxVarInt8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {37, {0x25}},
      {15293, {0x7b, 0xbd}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {151288809941952652, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
  };
  for (const auto& c : cases) {
    Bytes b;
    WriteVarInt(b, c.v);
    EXPECT_EQ(b, c.enc) << c.v;
    EXPECT_EQ(VarIntLen(c.v), c.enc.size());
    Reader r(c.enc);
    EXPECT_EQ(*ReadVarInt(r), c.v);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(VarInt, NonMinimalTruncatedAndTooLarge) {
  Bytes nm{0x40, 0x05};
  Reader r(nm);
  EXPECT_EQ(*ReadVarInt(r), 5u);
  Bytes trunc{0x40};
  Reader t(trunc);
  EXPECT_EQ(ReadVarInt(t).error(), ErrEOF());
  Bytes empty;
  Reader e(empty);
  EXPECT_FALSE(ReadVarInt(e).has_value());
  Bytes b;
  EXPECT_THROW(WriteVarInt(b, maxVarInt8 + 1), platform::Panic);
  EXPECT_THROW(VarIntLen(maxVarInt8 + 1), platform::Panic);
}

TEST(BigEndian, Widths) {
  Bytes b;
  BigEndian.WriteUint24(b, 0x0a1b2c3d);
  EXPECT_EQ(b, (Bytes{0x1b, 0x2c, 0x3d}));
  Bytes in{0x01, 0x02, 0x03};
  Reader r(in);
  EXPECT_EQ(*BigEndian.ReadUint24(r), 0x010203u);
  Bytes two{0x01};
  Reader r2(two);
  EXPECT_FALSE(BigEndian.ReadUint16(r2).has_value());
}

struct Captured {
  std::vector<std::string> lines;
};
void capture(const std::string& l, void* ctx) { static_cast<Captured*>(ctx)->lines.push_back(l); }

TEST(Logger, LevelsAndPrefixes) {
  Captured c;
  auto info = NewLogger(LogLevelInfo, "", capture, &c);
  info->Debugf("d");
  EXPECT_FALSE(info->Debug());
  info->Infof("i");
  auto err = NewLogger(LogLevelError, "", capture, &c);
  err->Infof("x");
  err->Errorf("e");
  auto p = NewLogger(LogLevelDebug, "", capture, &c)->WithPrefix("a")->WithPrefix("b");
  p->Debugf("msg");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"i", "e", "a b msg"}));
  EXPECT_EQ(ParseLogLevel(""), LogLevelNothing);
  EXPECT_EQ(ParseLogLevel("INFO"), LogLevelInfo);
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevelDebug);
  EXPECT_EQ(ParseLogLevel(" debug"), LogLevelNothing);
  EXPECT_EQ(ParseLogLevel("warn"), LogLevelNothing);
}

TEST(Times, MinNonZero) {
  Time z{};
  Time t = Time{} + std::chrono::seconds(3);
  EXPECT_EQ(MinNonZeroTime(z, z), z);
  EXPECT_EQ(MinNonZeroTime(z, t), t);
  EXPECT_EQ(MinNonZeroTime(t, z), t);
  EXPECT_EQ(MinNonZeroTime(t, t + std::chrono::seconds(1)), t);
}

// Every copy of a callback holds its own copy of the target, and every target is destroyed
// exactly once, whether it sits inline (a lambda holding a shared_ptr) or on the heap (one too
// big for the inline room); a mutable target keeps its state between calls.
TEST(InlineFunction, CopiesMovesAndDestroysTargetsOnce) {
  auto token = std::make_shared<int>(0);
  std::array<char, 100> big{};
  struct Case {
    const char* name;
    InlineFunction<int(int)> f;
  };
  Case cases[] = {
      {"inline", [token](int x) { return x + *token; }},
      {"on the heap", [token, big](int x) { return x + *token + big[0]; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.f);
    EXPECT_EQ(c.f(2), 2);
    const long held = token.use_count();
    {
      InlineFunction<int(int)> copy = c.f;
      EXPECT_EQ(token.use_count(), held + 1);
      InlineFunction<int(int)> moved = std::move(copy);
      EXPECT_FALSE(copy);  // NOLINT: a moved-from callback is empty
      EXPECT_EQ(token.use_count(), held + 1);
      EXPECT_EQ(moved(3), 3);
      moved = c.f;  // replaces its own target with a copy
      EXPECT_EQ(token.use_count(), held + 1);
      moved = nullptr;
      EXPECT_FALSE(moved);
      EXPECT_EQ(token.use_count(), held);
    }
    EXPECT_EQ(token.use_count(), held);
  }
  for (auto& c : cases) c.f = nullptr;
  EXPECT_EQ(token.use_count(), 1);

  int calls = 0;
  const InlineFunction<void()> counter = [n = 0, &calls]() mutable { calls = ++n; };
  counter();
  counter();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(InlineFunction<void()>());
  EXPECT_FALSE(InlineFunction<void()>(nullptr));
}

}  // namespace
}  // namespace quic::utils
