#include "quic/streams_map.h"

#include <fmt/format.h>

#include <mutex>

namespace quic {

using platform::concurrency::Select;

const Error& errTooManyOpenStreams() {
  static const auto* e = new Error("too many open streams");
  return *e;
}

namespace {
template <class T>
mapResult<T> failWith(Error e) {
  return std::unexpected(std::variant<Error, streamError>(std::move(e)));
}
template <class T>
mapResult<T> failWith(streamError e) {
  return std::unexpected(std::variant<Error, streamError>(std::move(e)));
}
}  // namespace

// ---- outgoing ----

template <class T>
std::shared_ptr<T> outgoingStreamsMap<T>::openStream() {
  auto s = newStream_(nextStream_);
  streams_[nextStream_] = s;
  ++nextStream_;
  return s;
}

template <class T>
void outgoingStreamsMap<T>::maybeSendBlockedFrame() {
  if (blockedSent_) return;
  auto f = std::make_shared<wire::StreamsBlockedFrame>();
  f->Type = type_;
  f->StreamLimit = maxStream_ == protocol::InvalidStreamNum ? 0 : maxStream_;
  queueControlFrame_(f);
  blockedSent_ = true;
}

template <class T>
void outgoingStreamsMap<T>::unblockOpenSync() {
  for (uint64_t pos = lowestInQueue_; pos < highestInQueue_; ++pos) {
    auto it = openQueue_.find(pos);
    if (it == openQueue_.end() || it->second.IsNil()) continue;
    it->second.Close();
    it->second = Chan<Empty>();
    lowestInQueue_ = pos + 1;
    return;
  }
}

template <class T>
mapResult<T> outgoingStreamsMap<T>::OpenStream() {
  std::unique_lock l(mutex_);
  if (closeErr_) return failWith<T>(*closeErr_);
  if (!openQueue_.empty() || nextStream_ > maxStream_) {
    maybeSendBlockedFrame();
    // Temporary: the same call succeeds once the peer raises its limit.
    return failWith<T>(Error::StreamOpen(errTooManyOpenStreams(), true));
  }
  return openStream();
}

template <class T>
typename outgoingStreamsMap<T>::step outgoingStreamsMap<T>::openSyncBegin(const Context& ctx) {
  std::unique_lock l(mutex_);
  if (closeErr_) return failWith<T>(*closeErr_);
  if (auto e = ctx.Err()) return failWith<T>(Error(e->Text()));
  if (openQueue_.empty() && nextStream_ <= maxStream_) return mapResult<T>(openStream());
  uint64_t pos = highestInQueue_++;
  if (openQueue_.empty()) lowestInQueue_ = pos;
  auto ch = Chan<Empty>::Make(0);
  openQueue_[pos] = ch;
  maybeSendBlockedFrame();
  return waitPos{pos, ch};
}

template <class T>
typename outgoingStreamsMap<T>::step outgoingStreamsMap<T>::openSyncResume(uint64_t pos,
                                                                           bool ctxDone,
                                                                           const Context& ctx) {
  std::unique_lock l(mutex_);
  auto it = openQueue_.find(pos);
  bool woken = it == openQueue_.end() || it->second.IsNil();
  if (ctxDone) {
    openQueue_.erase(pos);
    // A waiter that was woken but gives up hands its wake-up to the next one.
    if (woken && !closeErr_) unblockOpenSync();
    return failWith<T>(Error(ctx.Err() ? ctx.Err()->Text() : "context canceled"));
  }
  if (closeErr_) {
    openQueue_.erase(pos);
    return failWith<T>(*closeErr_);
  }
  if (nextStream_ > maxStream_) {
    // Woken, but the waiter before took the room: wait again, first in line, for the next raise.
    auto ch = Chan<Empty>::Make(0);
    openQueue_[pos] = ch;
    lowestInQueue_ = std::min(lowestInQueue_, pos);
    return waitPos{pos, ch};
  }
  auto s = openStream();
  openQueue_.erase(pos);
  unblockOpenSync();
  return mapResult<T>(std::move(s));
}

template <class T>
mapResult<T> outgoingStreamsMap<T>::OpenStreamSync(const Context& ctx) {
  auto st = openSyncBegin(ctx);
  while (auto* w = std::get_if<waitPos>(&st)) {
    bool ctxDone = false;
    Select sel;
    sel.Recv(w->ch).Done(ctx, [&] { ctxDone = true; });
    sel.Run();
    st = openSyncResume(w->pos, ctxDone, ctx);
  }
  return std::get<mapResult<T>>(std::move(st));
}

template <class T>
Task<mapResult<T>> outgoingStreamsMap<T>::AsyncOpenStreamSync(Context ctx) {
  auto st = openSyncBegin(ctx);
  while (auto* w = std::get_if<waitPos>(&st)) {
    bool ctxDone = false;
    Select sel;
    sel.Recv(w->ch).Done(ctx, [&] { ctxDone = true; });
    co_await platform::concurrency::AsyncRun(sel);
    st = openSyncResume(w->pos, ctxDone, ctx);
  }
  co_return std::get<mapResult<T>>(std::move(st));
}

template <class T>
mapResult<T> outgoingStreamsMap<T>::GetStream(StreamNum num) {
  std::shared_lock l(mutex_);
  if (num >= nextStream_) return failWith<T>(streamError{"peer attempted to open stream %d", {num}});
  auto it = streams_.find(num);
  return it == streams_.end() ? nullptr : it->second;
}

template <class T>
std::optional<streamError> outgoingStreamsMap<T>::DeleteStream(StreamNum num) {
  std::unique_lock l(mutex_);
  if (streams_.erase(num) == 0) return streamError{"Tried to delete unknown outgoing stream %d", {num}};
  return std::nullopt;
}

template <class T>
void outgoingStreamsMap<T>::SetMaxStream(StreamNum num) {
  std::unique_lock l(mutex_);
  if (num <= maxStream_) return;
  maxStream_ = num;
  blockedSent_ = false;
  unblockOpenSync();
}

template <class T>
void outgoingStreamsMap<T>::CloseWithError(const Error& err) {
  std::unique_lock l(mutex_);
  closeErr_ = err;
  for (auto& [num, s] : streams_) s->closeForShutdown(err);
  for (auto& [pos, ch] : openQueue_) {
    if (!ch.IsNil()) {
      ch.Close();
      ch = Chan<Empty>();
    }
  }
}

// ---- incoming ----

template <class T>
std::optional<mapResult<T>> incomingStreamsMap<T>::tryAccept() {
  std::unique_lock l(mutex_);
  if (closeErr_) return failWith<T>(*closeErr_);
  auto it = streams_.find(nextStreamToAccept_);
  if (it == streams_.end()) return std::nullopt;
  auto s = it->second;
  StreamNum num = nextStreamToAccept_++;
  // More streams ready: pass the signal on, in case it was used up by this accept.
  if (streams_.count(nextStreamToAccept_)) signalChan(newStreamChan_);
  if (streamsToDelete_.erase(num)) {
    if (auto e = deleteStream(num)) return failWith<T>(*e);
  }
  return mapResult<T>(std::move(s));
}

template <class T>
mapResult<T> incomingStreamsMap<T>::AcceptStream(const Context& ctx) {
  for (;;) {
    if (auto r = tryAccept()) return std::move(*r);
    bool ctxDone = false;
    Select sel;
    sel.Recv(newStreamChan_).Done(ctx, [&] { ctxDone = true; });
    sel.Run();
    if (ctxDone) return failWith<T>(Error(ctx.Err() ? ctx.Err()->Text() : "context canceled"));
  }
}

template <class T>
Task<mapResult<T>> incomingStreamsMap<T>::AsyncAcceptStream(Context ctx) {
  for (;;) {
    if (auto r = tryAccept()) co_return std::move(*r);
    bool ctxDone = false;
    Select sel;
    sel.Recv(newStreamChan_).Done(ctx, [&] { ctxDone = true; });
    co_await platform::concurrency::AsyncRun(sel);
    if (ctxDone) co_return failWith<T>(Error(ctx.Err() ? ctx.Err()->Text() : "context canceled"));
  }
}

template <class T>
mapResult<T> incomingStreamsMap<T>::GetOrOpenStream(StreamNum num) {
  {
    std::shared_lock l(mutex_);
    if (num > maxStream_) {
      return failWith<T>(streamError{"peer tried to open stream %d (current limit: %d)", {num, maxStream_}});
    }
    if (num < nextStreamToOpen_) {
      if (streamsToDelete_.count(num)) return nullptr;
      auto it = streams_.find(num);
      return it == streams_.end() ? nullptr : it->second;
    }
  }
  std::unique_lock l(mutex_);
  // Once the map is closed, the streams it holds can still be looked up, but a frame of the
  // peer opens no new one (and nobody is left to accept it).
  if (closeErr_ && num >= nextStreamToOpen_) return nullptr;
  if (num >= nextStreamToOpen_) {
    // A frame for stream n opens all lower-numbered streams of the kind too.
    for (StreamNum n = nextStreamToOpen_; n <= num; ++n) {
      streams_[n] = newStream_(n);
      signalChan(newStreamChan_);
    }
    nextStreamToOpen_ = num + 1;
  }
  if (streamsToDelete_.count(num)) return nullptr;
  auto it = streams_.find(num);
  return it == streams_.end() ? nullptr : it->second;
}

template <class T>
std::optional<streamError> incomingStreamsMap<T>::DeleteStream(StreamNum num) {
  std::unique_lock l(mutex_);
  return deleteStream(num);
}

template <class T>
std::optional<streamError> incomingStreamsMap<T>::deleteStream(StreamNum num) {
  if (!streams_.count(num)) return streamError{"Tried to delete unknown incoming stream %d", {num}};
  if (num >= nextStreamToAccept_) {
    if (streamsToDelete_.count(num)) {
      return streamError{"Tried to delete incoming stream %d multiple times", {num}};
    }
    streamsToDelete_.insert(num);
    return std::nullopt;
  }
  streams_.erase(num);
  if (streams_.size() < maxNumStreams_) {
    maxStream_ = nextStreamToOpen_ + static_cast<StreamNum>(maxNumStreams_ - streams_.size()) - 1;
    auto f = std::make_shared<wire::MaxStreamsFrame>();
    f->Type = type_;
    f->MaxStreamNum = maxStream_;
    queueControlFrame_(f);
  }
  return std::nullopt;
}

template <class T>
void incomingStreamsMap<T>::CloseWithError(const Error& err) {
  bool closeChan;
  {
    std::unique_lock l(mutex_);
    closeErr_ = err;
    for (auto& [num, s] : streams_) s->closeForShutdown(err);
    closeChan = !chanClosed_;
    chanClosed_ = true;
  }
  // A closed channel wakes every AcceptStream for good.
  if (closeChan) newStreamChan_.Close();
}

template class outgoingStreamsMap<streamI>;
template class outgoingStreamsMap<sendStreamI>;
template class incomingStreamsMap<streamI>;
template class incomingStreamsMap<receiveStreamI>;

// ---- streamsMap ----

streamsMap::streamsMap(std::shared_ptr<streamSender> sender, newFlowControllerFn newFlowController,
                       uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
                       protocol::Perspective perspective, protocol::VersionNumber version)
    : perspective_(perspective), sender_(std::move(sender)), newFlowController_(std::move(newFlowController)) {
  using protocol::StreamIDOf;
  using protocol::StreamTypeBidi;
  using protocol::StreamTypeUni;
  auto queue = [s = sender_](wire::FramePtr f) { s->queueControlFrame(std::move(f)); };
  auto peer = protocol::Opposite(perspective);
  auto bidi = [this, version](StreamNum n, protocol::Perspective p) -> std::shared_ptr<streamI> {
    StreamID id = StreamIDOf(n, StreamTypeBidi, p);
    return newStream(id, sender_, newFlowController_(id), version);
  };
  outgoingBidiStreams_ = std::make_unique<outgoingBidiStreamsMap>(
      StreamTypeBidi, [bidi, perspective](StreamNum n) { return bidi(n, perspective); }, queue);
  incomingBidiStreams_ = std::make_unique<incomingBidiStreamsMap>(
      StreamTypeBidi, [bidi, peer](StreamNum n) { return bidi(n, peer); }, maxIncomingBidiStreams,
      queue);
  outgoingUniStreams_ = std::make_unique<outgoingUniStreamsMap>(
      StreamTypeUni,
      [this, version, perspective](StreamNum n) -> std::shared_ptr<sendStreamI> {
        StreamID id = StreamIDOf(n, StreamTypeUni, perspective);
        return newSendStream(id, sender_, newFlowController_(id), version);
      },
      queue);
  incomingUniStreams_ = std::make_unique<incomingUniStreamsMap>(
      StreamTypeUni,
      [this, version, peer](StreamNum n) -> std::shared_ptr<receiveStreamI> {
        StreamID id = StreamIDOf(n, StreamTypeUni, peer);
        return newReceiveStream(id, sender_, newFlowController_(id), version);
      },
      maxIncomingUniStreams, queue);
}

std::unique_ptr<streamsMap> newStreamsMap(std::shared_ptr<streamSender> sender,
                                          streamsMap::newFlowControllerFn newFlowController,
                                          uint64_t maxIncomingBidiStreams,
                                          uint64_t maxIncomingUniStreams,
                                          protocol::Perspective perspective,
                                          protocol::VersionNumber version) {
  return std::make_unique<streamsMap>(std::move(sender), std::move(newFlowController),
                                      maxIncomingBidiStreams, maxIncomingUniStreams, perspective,
                                      version);
}

namespace {
// "%d" placeholders filled in order with stream IDs.
std::string formatStreamError(const streamError& e, StreamType t, protocol::Perspective p) {
  std::string out;
  size_t i = 0, k = 0;
  while (i < e.message.size()) {
    if (e.message.compare(i, 2, "%d") == 0 && k < e.nums.size()) {
      out += std::to_string(protocol::StreamIDOf(e.nums[k++], t, p));
      i += 2;
    } else {
      out += e.message[i++];
    }
  }
  return out;
}
}  // namespace

template <class T>
Result<std::shared_ptr<T>> streamsMap::convert(mapResult<T> r, StreamType t,
                                               protocol::Perspective p) const {
  if (r) return std::move(*r);
  if (auto* se = std::get_if<streamError>(&r.error())) return Fail(formatStreamError(*se, t, p));
  return Fail(std::get<Error>(r.error()));
}

Result<std::shared_ptr<Stream>> streamsMap::OpenStream() {
  auto r = convert(outgoingBidiStreams_->OpenStream(), protocol::StreamTypeBidi, perspective_);
  if (!r) return Fail(r.error());
  return std::shared_ptr<Stream>(*r);
}

Result<std::shared_ptr<Stream>> streamsMap::OpenStreamSync(const Context& ctx) {
  auto r = convert(outgoingBidiStreams_->OpenStreamSync(ctx), protocol::StreamTypeBidi, perspective_);
  if (!r) return Fail(r.error());
  return std::shared_ptr<Stream>(*r);
}

Task<Result<std::shared_ptr<Stream>>> streamsMap::AsyncOpenStreamSync(Context ctx) {
  // Its own statement: g++ 12 destroys a by-value argument twice inside a co_await.
  auto op = outgoingBidiStreams_->AsyncOpenStreamSync(ctx);
  auto m = co_await std::move(op);
  auto r = convert(std::move(m), protocol::StreamTypeBidi, perspective_);
  if (!r) co_return Fail(r.error());
  co_return std::shared_ptr<Stream>(*r);
}

Result<std::shared_ptr<SendStream>> streamsMap::OpenUniStream() {
  auto r = convert(outgoingUniStreams_->OpenStream(), protocol::StreamTypeUni, perspective_);
  if (!r) return Fail(r.error());
  return std::shared_ptr<SendStream>(*r);
}

Result<std::shared_ptr<SendStream>> streamsMap::OpenUniStreamSync(const Context& ctx) {
  auto r = convert(outgoingUniStreams_->OpenStreamSync(ctx), protocol::StreamTypeUni, perspective_);
  if (!r) return Fail(r.error());
  return std::shared_ptr<SendStream>(*r);
}

Task<Result<std::shared_ptr<SendStream>>> streamsMap::AsyncOpenUniStreamSync(Context ctx) {
  // Its own statement: g++ 12 destroys a by-value argument twice inside a co_await.
  auto op = outgoingUniStreams_->AsyncOpenStreamSync(ctx);
  auto m = co_await std::move(op);
  auto r = convert(std::move(m), protocol::StreamTypeUni, perspective_);
  if (!r) co_return Fail(r.error());
  co_return std::shared_ptr<SendStream>(*r);
}

Result<std::shared_ptr<Stream>> streamsMap::AcceptStream(const Context& ctx) {
  auto r = convert(incomingBidiStreams_->AcceptStream(ctx), protocol::StreamTypeBidi,
                   protocol::Opposite(perspective_));
  if (!r) return Fail(r.error());
  return std::shared_ptr<Stream>(*r);
}

Task<Result<std::shared_ptr<Stream>>> streamsMap::AsyncAcceptStream(Context ctx) {
  // Its own statement: g++ 12 destroys a by-value argument twice inside a co_await.
  auto op = incomingBidiStreams_->AsyncAcceptStream(ctx);
  auto m = co_await std::move(op);
  auto r = convert(std::move(m), protocol::StreamTypeBidi, protocol::Opposite(perspective_));
  if (!r) co_return Fail(r.error());
  co_return std::shared_ptr<Stream>(*r);
}

Result<std::shared_ptr<ReceiveStream>> streamsMap::AcceptUniStream(const Context& ctx) {
  auto r = convert(incomingUniStreams_->AcceptStream(ctx), protocol::StreamTypeUni,
                   protocol::Opposite(perspective_));
  if (!r) return Fail(r.error());
  return std::shared_ptr<ReceiveStream>(*r);
}

Task<Result<std::shared_ptr<ReceiveStream>>> streamsMap::AsyncAcceptUniStream(Context ctx) {
  // Its own statement: g++ 12 destroys a by-value argument twice inside a co_await.
  auto op = incomingUniStreams_->AsyncAcceptStream(ctx);
  auto m = co_await std::move(op);
  auto r = convert(std::move(m), protocol::StreamTypeUni, protocol::Opposite(perspective_));
  if (!r) co_return Fail(r.error());
  co_return std::shared_ptr<ReceiveStream>(*r);
}

Result<void> streamsMap::DeleteStream(StreamID id) {
  StreamNum num = protocol::StreamNumOf(id);
  StreamType t = protocol::TypeOf(id);
  protocol::Perspective by = protocol::InitiatedBy(id);
  std::optional<streamError> e;
  if (t == protocol::StreamTypeBidi) {
    e = by == perspective_ ? outgoingBidiStreams_->DeleteStream(num)
                           : incomingBidiStreams_->DeleteStream(num);
  } else {
    e = by == perspective_ ? outgoingUniStreams_->DeleteStream(num)
                           : incomingUniStreams_->DeleteStream(num);
  }
  if (e) return Fail(formatStreamError(*e, t, by));
  return {};
}

namespace {
Error streamStateError(const Error& e) {
  return Error(qerr::Error(qerr::StreamStateError, e.Text()));
}
}  // namespace

Result<std::shared_ptr<receiveStreamI>> streamsMap::GetOrOpenReceiveStream(StreamID id) {
  StreamNum num = protocol::StreamNumOf(id);
  protocol::Perspective by = protocol::InitiatedBy(id);
  Result<std::shared_ptr<receiveStreamI>> out;
  if (protocol::TypeOf(id) == protocol::StreamTypeUni) {
    if (by == perspective_) {
      return Fail(streamStateError(Error(fmt::format("peer attempted to open receive stream {}", id))));
    }
    auto r = convert(incomingUniStreams_->GetOrOpenStream(num), protocol::StreamTypeUni, by);
    if (!r) return Fail(streamStateError(r.error()));
    return *r;
  }
  auto r = by == perspective_
               ? convert(outgoingBidiStreams_->GetStream(num), protocol::StreamTypeBidi, by)
               : convert(incomingBidiStreams_->GetOrOpenStream(num), protocol::StreamTypeBidi, by);
  if (!r) return Fail(streamStateError(r.error()));
  return std::shared_ptr<receiveStreamI>(*r);
}

Result<std::shared_ptr<sendStreamI>> streamsMap::GetOrOpenSendStream(StreamID id) {
  StreamNum num = protocol::StreamNumOf(id);
  protocol::Perspective by = protocol::InitiatedBy(id);
  if (protocol::TypeOf(id) == protocol::StreamTypeUni) {
    if (by != perspective_) {
      return Fail(streamStateError(Error(fmt::format("peer attempted to open send stream {}", id))));
    }
    auto r = convert(outgoingUniStreams_->GetStream(num), protocol::StreamTypeUni, by);
    if (!r) return Fail(streamStateError(r.error()));
    return *r;
  }
  auto r = by == perspective_
               ? convert(outgoingBidiStreams_->GetStream(num), protocol::StreamTypeBidi, by)
               : convert(incomingBidiStreams_->GetOrOpenStream(num), protocol::StreamTypeBidi, by);
  if (!r) return Fail(streamStateError(r.error()));
  return std::shared_ptr<sendStreamI>(*r);
}

Result<void> streamsMap::HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) {
  if (f.Type == protocol::StreamTypeUni) {
    outgoingUniStreams_->SetMaxStream(f.MaxStreamNum);
  } else {
    outgoingBidiStreams_->SetMaxStream(f.MaxStreamNum);
  }
  return {};
}

Result<void> streamsMap::UpdateLimits(const handshake::TransportParameters& p) {
  if (p.MaxBidiStreamNum > protocol::MaxStreamCount || p.MaxUniStreamNum > protocol::MaxStreamCount) {
    return Fail(Error::Code(qerr::StreamLimitError));
  }
  outgoingBidiStreams_->SetMaxStream(p.MaxBidiStreamNum);
  outgoingUniStreams_->SetMaxStream(p.MaxUniStreamNum);
  return {};
}

void streamsMap::CloseWithError(const Error& err) {
  outgoingBidiStreams_->CloseWithError(err);
  outgoingUniStreams_->CloseWithError(err);
  incomingBidiStreams_->CloseWithError(err);
  incomingUniStreams_->CloseWithError(err);
}

}  // namespace quic
