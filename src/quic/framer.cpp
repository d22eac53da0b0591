#include "quic/framer.h"

#include "quic/internal/utils/varint.h"

namespace quic {

using platform::concurrency::ScopedLock;

std::shared_ptr<framerI> newFramer(std::shared_ptr<streamGetter> streamGetter,
                                   protocol::VersionNumber version) {
  return std::make_shared<framerI>(std::move(streamGetter), version);
}

void framerI::QueueControlFrame(wire::FramePtr f) {
  ScopedLock l(controlFrameMutex_);
  controlFrames_.push_back(std::move(f));
}

std::pair<std::vector<ackhandler::Frame>, ByteCount> framerI::AppendControlFrames(
    std::vector<ackhandler::Frame> frames, ByteCount maxLen) {
  ByteCount length = 0;
  ScopedLock l(controlFrameMutex_);
  while (!controlFrames_.empty()) {
    const wire::FramePtr& f = controlFrames_.back();
    ByteCount frameLen = f->Length(version_);
    if (length + frameLen > maxLen) break;
    frames.push_back(ackhandler::Frame{f});
    length += frameLen;
    controlFrames_.pop_back();
  }
  return {std::move(frames), length};
}

void framerI::AddActiveStream(StreamID id) {
  ScopedLock l(mutex_);
  if (activeStreams_.insert(id).second) streamQueue_.push_back(id);
}

std::pair<std::vector<ackhandler::Frame>, ByteCount> framerI::AppendStreamFrames(
    std::vector<ackhandler::Frame> frames, ByteCount maxLen) {
  ByteCount length = 0;
  const size_t firstNew = frames.size();
  {
    ScopedLock l(mutex_);
    size_t numActiveStreams = streamQueue_.size();
    for (size_t i = 0; i < numActiveStreams; i++) {
      if (protocol::MinStreamFrameSize + length > maxLen) break;
      StreamID id = streamQueue_.front();
      streamQueue_.pop_front();
      // A stream that cannot be had any more (an error, or completed meanwhile) has nothing
      // left to send.
      auto str = streamGetter_->GetOrOpenSendStream(id);
      if (!str || *str == nullptr) {
        activeStreams_.erase(id);
        continue;
      }
      ByteCount remainingLen = maxLen - length;
      // The last frame of the packet loses its length field below, so the stream may use
      // those bytes for data.
      remainingLen += utils::VarIntLen(remainingLen);
      auto [frame, hasMoreData] = (*str)->popStreamFrame(remainingLen);
      if (hasMoreData) {
        streamQueue_.push_back(id);
      } else {
        activeStreams_.erase(id);
      }
      if (!frame) continue;
      length += frame->frame->Length(version_);
      frames.push_back(std::move(*frame));
    }
  }
  if (frames.size() > firstNew) {
    wire::Frame* last = frames.back().frame.get();
    if (last->Kind() == wire::FrameKind::Stream) {
      auto* sf = static_cast<wire::StreamFrame*>(last);
      ByteCount lenBefore = sf->Length(version_);
      sf->DataLenPresent = false;
      length = length + sf->Length(version_) - lenBefore;
    }
  }
  return {std::move(frames), length};
}

}  // namespace quic
