#include "quic/internal/qerr/errors.h"

#include <gtest/gtest.h>

namespace quic::qerr {
namespace {

TEST(QuicErrorText, Table) {
  struct Case {
    QuicError e;
    std::string want;
  } cases[] = {
      {Error(0x9, ""), "unknown error code: 0x9"},
      {Error(0x200, ""), "unknown error code: 0x200"},
      {Error(0x10007, ""), "unknown error code: 0x7"},
      {Error(0x100, ""), "CRYPTO_ERROR: tls: close notify"},
      {Error(0x1FF, ""), "CRYPTO_ERROR: tls: alert(255)"},
      {Error(FlowControlError, ""), "FLOW_CONTROL_ERROR"},
      {TimeoutError("No recent network activity"), "NO_ERROR: No recent network activity"},
      {ErrorWithFrameType(FrameEncodingError, 0x1c, "M"), "FRAME_ENCODING_ERROR (frame type: 0x1c): M"},
      {CryptoError(40, ""), "CRYPTO_ERROR: tls: handshake failure"},
      {CryptoError(10, "M"), "CRYPTO_ERROR: M"},
      {ApplicationError(0, ""), "Application error 0x0"},
      {ApplicationError(0x150, "x"), "Application error 0x150: x"},
      {UserCanceledError(), "CRYPTO_ERROR: tls: user canceled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Error(), c.want);
  EXPECT_TRUE(ApplicationError(0x150, "").IsCryptoError());
  EXPECT_TRUE(TimeoutError("").Timeout());
  EXPECT_FALSE(TimeoutError("").Temporary());
  EXPECT_FALSE(Error(1, "").Timeout());
}

TEST(QuicErrorText, ToQuicError) {
  auto plain = ToQuicError(quic::Error("boom"));
  EXPECT_EQ(plain.ErrorCode_, InternalError);
  EXPECT_EQ(plain.Error(), "INTERNAL_ERROR: boom");
  auto q = Error(ProtocolViolation, "x");
  EXPECT_EQ(ToQuicError(quic::Error(q)), q);
  EXPECT_EQ(quic::Error::Code(FlowControlError).Text(), "FLOW_CONTROL_ERROR");
  EXPECT_EQ(ToQuicError(quic::Error::Code(StreamLimitError)).Error(), "STREAM_LIMIT_ERROR");
  EXPECT_EQ(CodeError(0x128), "CRYPTO_ERROR: tls: handshake failure");
}

// Callers ask any transport error whether trying again may help (Temporary) and whether it is
// a time-out, as with other network errors.
TEST(QuicErrorText, TemporaryAndTimeoutFlags) {
  struct Case {
    const char* name;
    quic::Error e;
    bool temporary;
    bool timeout;
  } cases[] = {
      {"plain text", quic::Error("boom"), false, false},
      {"bare code", quic::Error::Code(StreamLimitError), false, false},
      {"QuicError", quic::Error(Error(ProtocolViolation, "x")), false, false},
      {"idle time-out", quic::Error(TimeoutError("No recent network activity")), false, true},
      {"stream deadline", quic::Error::Deadline(), true, true},
      {"stream cancelled by the peer", quic::Error::StreamCanceled("stream 4 was reset with error code 7", 7),
       false, false},
      {"refused open", quic::Error::StreamOpen(quic::Error("too many open streams"), true), true, false},
      {"wrapped other error", quic::Error::StreamOpen(quic::Error("boom"), false), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.Temporary(), c.temporary);
    EXPECT_EQ(c.e.Timeout(), c.timeout);
  }
  // A refused open keeps the wrapped text, compares unequal to the plain error and closes a
  // connection, should it ever, as an internal error with that text.
  auto open = quic::Error::StreamOpen(quic::Error("too many open streams"), true);
  EXPECT_EQ(open.Text(), "too many open streams");
  EXPECT_FALSE(open.Canceled());
  EXPECT_NE(open, quic::Error("too many open streams"));
  EXPECT_EQ(ToQuicError(open).Error(), "INTERNAL_ERROR: too many open streams");
}

}  // namespace
}  // namespace quic::qerr
