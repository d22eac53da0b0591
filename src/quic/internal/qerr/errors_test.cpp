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

}  // namespace
}  // namespace quic::qerr
