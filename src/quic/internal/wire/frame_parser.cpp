#include "quic/internal/wire/frame_parser.h"

#include <fmt/format.h>

#include "platform/gotext/duration.h"

namespace quic::wire {
namespace {

template <class T>
Result<FramePtr> up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return FramePtr(std::move(*r));
}

bool isAllowedAtEncLevel(const Frame& f, EncryptionLevel level) {
  switch (level) {
    case EncryptionInitial:
    case EncryptionHandshake:
      switch (f.Kind()) {
        case FrameKind::Crypto:
        case FrameKind::Ack:
        case FrameKind::ConnectionClose:
        case FrameKind::Ping: return true;
        default: return false;
      }
    case Encryption1RTT: return true;
    default: return false;
  }
}


}  // namespace

Result<FramePtr> FrameParser::ParseNext(utils::Reader& r, EncryptionLevel level,
                                        quic::packetBuffer* packet) {
  while (r.Len() > 0) {
    uint8_t t = *r.ReadByte();
    if (t == 0x00) continue;
    r.UnreadByte();
    auto f = parseFrame(r, t, level, packet);
    if (!f) return Fail(qerr::ErrorWithFrameType(qerr::FrameEncodingError, t, f.error().Text()));
    return f;
  }
  return FramePtr();
}

Result<FramePtr> FrameParser::parseFrame(utils::Reader& r, uint8_t t, EncryptionLevel level,
                                         quic::packetBuffer* packet) {
  // Every packet's frames come through here: the failure text is built only for a type that
  // is really unknown, not as the starting value of every parse.
  Result<FramePtr> f = FramePtr();
  if (t >= 0x08 && t <= 0x0f) {
    f = up(parseStreamFrame(r, version_, packet));
  } else {
    switch (t) {
      case 0x01: f = up(parsePingFrame(r, version_)); break;
      case 0x02:
      case 0x03: {
        uint8_t exp = level == Encryption1RTT ? ackDelayExponent_ : DefaultAckDelayExponent;
        f = up(parseAckFrame(r, exp, version_));
        break;
      }
      case 0x04: f = up(parseResetStreamFrame(r, version_)); break;
      case 0x05: f = up(parseStopSendingFrame(r, version_)); break;
      case 0x06: f = up(parseCryptoFrame(r, version_)); break;
      case 0x07: f = up(parseNewTokenFrame(r, version_)); break;
      case 0x10: f = up(parseMaxDataFrame(r, version_)); break;
      case 0x11: f = up(parseMaxStreamDataFrame(r, version_)); break;
      case 0x12:
      case 0x13: f = up(parseMaxStreamsFrame(r, version_)); break;
      case 0x14: f = up(parseDataBlockedFrame(r, version_)); break;
      case 0x15: f = up(parseStreamDataBlockedFrame(r, version_)); break;
      case 0x16:
      case 0x17: f = up(parseStreamsBlockedFrame(r, version_)); break;
      case 0x18: f = up(parseNewConnectionIDFrame(r, version_)); break;
      case 0x19: f = up(parseRetireConnectionIDFrame(r, version_)); break;
      case 0x1a: f = up(parsePathChallengeFrame(r, version_)); break;
      case 0x1b: f = up(parsePathResponseFrame(r, version_)); break;
      case 0x1c:
      case 0x1d: f = up(parseConnectionCloseFrame(r, version_)); break;
      default: return Fail("unknown frame type");
    }
  }
  if (!f) return f;
  if (!isAllowedAtEncLevel(**f, level))
    return Fail(fmt::format("{} not allowed at encryption level {}", (*f)->TypeName(),
                            String(level)));
  return f;
}

void LogFrame(const utils::Logger& logger, const Frame& f, bool sent) {
  if (!logger.Debug()) return;
  const char* dir = sent ? "->" : "<-";
  if (f.Kind() == FrameKind::Ack) {
    auto& a = static_cast<const AckFrame&>(f);
    logger.Debugf(fmt::format("\t{} {}, DelayTime: {}}}", dir, a.Describe(),
                              platform::gotext::FormatDuration(a.DelayTime.count())));
    return;
  }
  if (f.Kind() == FrameKind::MaxStreams) {
    auto& m = static_cast<const MaxStreamsFrame&>(f);
    if (m.Type != StreamTypeUni && m.Type != StreamTypeBidi) return;
  }
  if (f.Kind() == FrameKind::StreamsBlocked) {
    auto& m = static_cast<const StreamsBlockedFrame&>(f);
    if (m.Type != StreamTypeUni && m.Type != StreamTypeBidi) return;
  }
  logger.Debugf(fmt::format("\t{} {}", dir, f.Describe()));
}

}  // namespace quic::wire
