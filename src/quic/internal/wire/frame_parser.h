// Turns the decrypted payload of one packet into frames, one call per frame: PADDING is
// skipped, frames not allowed at the packet's encryption level are refused, and every failure
// becomes a FRAME_ENCODING_ERROR naming the frame type. One parser per session, used from its
// run loop only. `LogFrame` holds no state.
#pragma once

#include "quic/internal/utils/log.h"
#include "quic/internal/wire/frames.h"

namespace quic::wire {

class FrameParser {
 public:
  explicit FrameParser(VersionNumber v) : version_(v) {}
  // The next frame; null with no error when the payload is exhausted. With `packet`, the
  // buffer the payload lies in, STREAM frames point into it (see parseStreamFrame).
  Result<FramePtr> ParseNext(utils::Reader& r, EncryptionLevel level,
                             quic::packetBuffer* packet = nullptr);
  void SetAckDelayExponent(uint8_t e) { ackDelayExponent_ = e; }

 private:
  Result<FramePtr> parseFrame(utils::Reader& r, uint8_t type, EncryptionLevel level,
                              quic::packetBuffer* packet);
  uint8_t ackDelayExponent_ = 0;
  VersionNumber version_;
};

void LogFrame(const utils::Logger& logger, const Frame& f, bool sent);

}  // namespace quic::wire
