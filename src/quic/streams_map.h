// Every stream of one connection: the four maps (ours and the peer's, bidirectional and
// unidirectional). Outgoing maps open streams within the peer's limits (STREAMS_BLOCKED once
// per limit) and park OpenStreamSync callers in order; incoming maps create the streams the
// peer opens within our limits, hand them to AcceptStream in order and raise the peer's limit
// with MAX_STREAMS as accepted streams finish.
//
// Waits (OpenStreamSync, AcceptStream) come blocking for threads and awaitable for coroutines,
// always without a lock held, and end with the context or the close of the map. No wake-up is
// lost: a stream that arrives between an accepter's check and its wait leaves a pending signal,
// a woken opener that finds no room waits again for the next raise, and a woken opener that
// gives up passes its wake-up on.
//
// Threads: each map has its own reader/writer lock (map lock before stream locks); any thread.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/concurrency/context.h"
#include "quic/internal/handshake/transport_parameters.h"
#include "quic/stream.h"

namespace quic {

using platform::concurrency::Context;
using protocol::StreamNum;
using protocol::StreamType;

const Error& errTooManyOpenStreams();

// An error from a map that names stream numbers; the streams map turns it into a text that
// names stream IDs.
struct streamError {
  std::string message;
  std::vector<StreamNum> nums;
  std::string Error() const { return message; }
};

// A result of the maps: a stream, no stream (nullptr), a stream error, or another error.
template <class T>
using mapResult = std::expected<std::shared_ptr<T>, std::variant<Error, streamError>>;

template <class T>
class outgoingStreamsMap {
 public:
  outgoingStreamsMap(StreamType type, std::function<std::shared_ptr<T>(StreamNum)> newStream,
                     std::function<void(wire::FramePtr)> queueControlFrame)
      : type_(type), newStream_(std::move(newStream)), queueControlFrame_(std::move(queueControlFrame)) {}

  mapResult<T> OpenStream();
  mapResult<T> OpenStreamSync(const Context& ctx);
  Task<mapResult<T>> AsyncOpenStreamSync(Context ctx);
  mapResult<T> GetStream(StreamNum num);
  std::optional<streamError> DeleteStream(StreamNum num);
  void SetMaxStream(StreamNum num);
  void CloseWithError(const Error& err);

 private:
  struct waitPos {
    uint64_t pos;
    Chan<Empty> ch;
  };
  using step = std::variant<mapResult<T>, waitPos>;
  step openSyncBegin(const Context& ctx);
  step openSyncResume(uint64_t pos, bool ctxDone, const Context& ctx);
  std::shared_ptr<T> openStream();
  void maybeSendBlockedFrame();
  void unblockOpenSync();

  const StreamType type_;
  std::shared_mutex mutex_;
  std::unordered_map<StreamNum, std::shared_ptr<T>> streams_;
  // Waiting OpenStreamSync calls by position; an entry already signalled holds the nil channel.
  std::unordered_map<uint64_t, Chan<Empty>> openQueue_;
  uint64_t lowestInQueue_ = 0;
  uint64_t highestInQueue_ = 0;
  StreamNum nextStream_ = 1;
  StreamNum maxStream_ = protocol::InvalidStreamNum;
  bool blockedSent_ = false;
  std::function<std::shared_ptr<T>(StreamNum)> newStream_;
  std::function<void(wire::FramePtr)> queueControlFrame_;
  std::optional<Error> closeErr_;
};

template <class T>
class incomingStreamsMap {
 public:
  incomingStreamsMap(StreamType type, std::function<std::shared_ptr<T>(StreamNum)> newStream,
                     uint64_t maxNumStreams, std::function<void(wire::FramePtr)> queueControlFrame)
      : type_(type),
        maxStream_(static_cast<StreamNum>(maxNumStreams)),
        maxNumStreams_(maxNumStreams),
        newStream_(std::move(newStream)),
        queueControlFrame_(std::move(queueControlFrame)) {}

  mapResult<T> AcceptStream(const Context& ctx);
  Task<mapResult<T>> AsyncAcceptStream(Context ctx);
  mapResult<T> GetOrOpenStream(StreamNum num);
  std::optional<streamError> DeleteStream(StreamNum num);
  void CloseWithError(const Error& err);

 private:
  // The accepted stream, or none when the caller must wait for a signal.
  std::optional<mapResult<T>> tryAccept();
  std::optional<streamError> deleteStream(StreamNum num);

  const StreamType type_;
  std::shared_mutex mutex_;
  // One pending signal survives between an accepter's check and its wait.
  Chan<Empty> newStreamChan_ = Chan<Empty>::Make(1);
  bool chanClosed_ = false;
  std::unordered_map<StreamNum, std::shared_ptr<T>> streams_;
  std::unordered_set<StreamNum> streamsToDelete_;
  StreamNum nextStreamToAccept_ = 1;
  StreamNum nextStreamToOpen_ = 1;
  StreamNum maxStream_;
  const uint64_t maxNumStreams_;
  std::function<std::shared_ptr<T>(StreamNum)> newStream_;
  std::function<void(wire::FramePtr)> queueControlFrame_;
  std::optional<Error> closeErr_;
};

using outgoingBidiStreamsMap = outgoingStreamsMap<streamI>;
using outgoingUniStreamsMap = outgoingStreamsMap<sendStreamI>;
using incomingBidiStreamsMap = incomingStreamsMap<streamI>;
using incomingUniStreamsMap = incomingStreamsMap<receiveStreamI>;

// What the framer and the window update queue need of the streams map: a stream half by ID.
// A null stream (and no error) means the stream finished and is gone.
class streamGetter {
 public:
  virtual ~streamGetter() = default;
  virtual Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(StreamID id) = 0;
  virtual Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(StreamID id) = 0;
};

// The session's stream manager.
class streamsMap : public streamGetter {
 public:
  using newFlowControllerFn =
      std::function<std::shared_ptr<flowcontrol::streamFlowController>(StreamID)>;

  streamsMap(std::shared_ptr<streamSender> sender, newFlowControllerFn newFlowController,
             uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
             protocol::Perspective perspective, protocol::VersionNumber version);

  Result<std::shared_ptr<Stream>> OpenStream();
  Result<std::shared_ptr<Stream>> OpenStreamSync(const Context& ctx);
  Task<Result<std::shared_ptr<Stream>>> AsyncOpenStreamSync(Context ctx);
  Result<std::shared_ptr<SendStream>> OpenUniStream();
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const Context& ctx);
  Task<Result<std::shared_ptr<SendStream>>> AsyncOpenUniStreamSync(Context ctx);
  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx);
  Task<Result<std::shared_ptr<Stream>>> AsyncAcceptStream(Context ctx);
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const Context& ctx);
  Task<Result<std::shared_ptr<ReceiveStream>>> AsyncAcceptUniStream(Context ctx);
  Result<void> DeleteStream(StreamID id);
  // Null (and no error) for a stream that finished and was deleted, or waits for deletion.
  Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(StreamID id) override;
  Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(StreamID id) override;
  Result<void> HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f);
  Result<void> UpdateLimits(const handshake::TransportParameters& p);
  void CloseWithError(const Error& err);

 private:
  template <class T>
  Result<std::shared_ptr<T>> convert(mapResult<T> r, StreamType t, protocol::Perspective p) const;

  protocol::Perspective perspective_;
  std::shared_ptr<streamSender> sender_;
  newFlowControllerFn newFlowController_;
  std::unique_ptr<outgoingBidiStreamsMap> outgoingBidiStreams_;
  std::unique_ptr<outgoingUniStreamsMap> outgoingUniStreams_;
  std::unique_ptr<incomingBidiStreamsMap> incomingBidiStreams_;
  std::unique_ptr<incomingUniStreamsMap> incomingUniStreams_;
};

std::unique_ptr<streamsMap> newStreamsMap(std::shared_ptr<streamSender> sender,
                                          streamsMap::newFlowControllerFn newFlowController,
                                          uint64_t maxIncomingBidiStreams,
                                          uint64_t maxIncomingUniStreams,
                                          protocol::Perspective perspective,
                                          protocol::VersionNumber version);

}  // namespace quic
