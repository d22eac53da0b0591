#include "quic/session.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "platform/concurrency/executor.h"
#include "platform/error.h"
#include "quic/internal/utils/minmax.h"
#include "quic/internal/utils/reader.h"
#include "quic/queue_strand.h"

namespace quic {

using namespace protocol;  // NOLINT
using handshake::ErrKeysDropped;
using handshake::ErrKeysNotYetAvailable;
using platform::concurrency::AsyncRun;
using platform::concurrency::CancelFunc;
using platform::concurrency::ExecutorPool;
using platform::concurrency::Select;
using platform::concurrency::SerialQueue;

const Error& errCloseForRecreating() {
  static const auto* e = new Error("closing session in order to recreate it");
  return *e;
}

namespace {

// Gives back the reference a received packet holds on its datagram's buffer.
void releasePacket(const receivedPacket& p) {
  if (!p.buffer) return;
  p.buffer->Drop();
}

// Received datagrams handled in one wake of the run loop at most (besides the first).
constexpr int kMaxPacketsPerWake = 64;

bool isPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string packetTypeName(const wire::Header& h) {
  return h.IsLongHeader ? String(h.Type) : "1-RTT";
}

struct closeError {
  std::optional<Error> err;
  bool remote = false;
  bool immediate = false;
};

}  // namespace

class session;

// The streams' view of the session; holds it weakly, since streams may outlive it.
class sessionStreamSender final : public streamSender {
 public:
  explicit sessionStreamSender(std::weak_ptr<session> s) : s_(std::move(s)) {}
  void queueControlFrame(wire::FramePtr f) override;
  void onHasStreamData(StreamID id) override;
  void onStreamCompleted(StreamID id) override;

 private:
  std::weak_ptr<session> s_;
};

class session final : public quicSession, public std::enable_shared_from_this<session> {
 public:
  struct params {
    std::shared_ptr<connection> conn;
    std::shared_ptr<sessionRunner> runner;
    std::optional<ConnectionID> origDestConnID;
    ConnectionID clientDestConnID;
    ConnectionID destConnID;
    ConnectionID srcConnID;
    StatelessResetToken statelessResetToken{};
    std::shared_ptr<const Config> conf;
    handshake::TLSConfig tlsConf;
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator;
    std::shared_ptr<utils::Logger> logger;
    VersionNumber version = 0;
    VersionNumber initialVersion = 0;
    PacketNumber initialPacketNumber = 0;
    Perspective perspective = PerspectiveServer;
  };

  explicit session(const params& p);
  ~session() override;
  void init(const params& p);

  // Session
  Result<std::shared_ptr<Stream>> AcceptStream(const platform::concurrency::Context& ctx) override {
    return streamsMap_->AcceptStream(ctx);
  }
  Task<Result<std::shared_ptr<Stream>>> AsyncAcceptStream(platform::concurrency::Context ctx) override {
    return streamsMap_->AsyncAcceptStream(std::move(ctx));
  }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const platform::concurrency::Context& ctx) override {
    return streamsMap_->AcceptUniStream(ctx);
  }
  Result<std::shared_ptr<Stream>> OpenStream() override { return streamsMap_->OpenStream(); }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::concurrency::Context& ctx) override {
    return streamsMap_->OpenStreamSync(ctx);
  }
  Task<Result<std::shared_ptr<Stream>>> AsyncOpenStreamSync(platform::concurrency::Context ctx) override {
    return streamsMap_->AsyncOpenStreamSync(std::move(ctx));
  }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override {
    return streamsMap_->OpenUniStream();
  }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const platform::concurrency::Context& ctx) override {
    return streamsMap_->OpenUniStreamSync(ctx);
  }
  Result<void> Close() override;
  Result<void> CloseWithError(ApplicationErrorCode code, const std::string& desc) override;
  handshake::ConnectionState ConnectionState() const override {
    return cryptoSetup_ ? cryptoSetup_->ConnectionState_() : handshake::ConnectionState{};
  }
  platform::concurrency::Context Context() const override { return ctx_; }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  // quicSession
  VersionNumber GetVersion() const override { return version_; }
  platform::concurrency::Context HandshakeComplete() const override { return handshakeCtx_; }
  Chan<Empty> earlySessionReady() const override { return earlySessionReadyChan_; }
  PacketNumber closeForRecreating() override;
  void closeRemote(const Error& e) override;
  void run() override;
  std::optional<Error> runError() const override {
    std::lock_guard l(runErrMu_);
    return runErr_;
  }

  // packetHandler
  void handlePacket(receivedPacket p) override;
  void destroy(const Error& err) override;
  Perspective getPerspective() const override { return perspective_; }
  std::optional<Addr> peerAddr() const override { return conn_->RemoteAddr(); }
  void probe() override {
    if (closeOnce_.load()) return;
    // Many new connections from one address (a client with many connections on one socket)
    // wake this loop at most once a second.
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = lastProbeWake_.load();
    if (now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
    if (!lastProbeWake_.compare_exchange_strong(last, now)) return;
    probeRequested_.store(true);
    scheduleSending();
  }

  // streamSender (through sessionStreamSender) and flow control
  void onHasStreamData(StreamID id) {
    framer_->AddActiveStream(id);
    scheduleSending();
  }
  // Both halves of the stream are done. Its frames in the sent-packet history name it by a
  // plain pointer, and the streams map's reference is what keeps it alive while the run loop
  // may still call it; so the map lets it go on the run loop only, between the loop's steps.
  // A completion reported on an application thread (a reset, a read that reached the end)
  // could otherwise drop the map's reference, and the application's last one right after,
  // while the loop is still inside the stream's handling of the acknowledgement of its last
  // frame.
  void onStreamCompleted(StreamID id) {
    {
      std::lock_guard l(completedMu_);
      completedStreams_.push_back(id);
    }
    completedPending_.store(true, std::memory_order_release);
    // The loop deletes after the step that reported it; a report from elsewhere wakes it.
    if (!onOwnStrand(*queue_)) scheduleSending();
  }
  void queueControlFrame(wire::FramePtr f) {
    framer_->QueueControlFrame(std::move(f));
    scheduleSending();
  }
  void onHasStreamWindowUpdate(StreamID id) {
    windowUpdateQueue_->AddStream(id);
    scheduleSending();
  }
  void onHasConnectionWindowUpdate() {
    windowUpdateQueue_->AddConnection();
    scheduleSending();
  }
  void scheduleSending() { sendingScheduled_.TrySend(Empty{}); }

  sessionStats stats() const {
    return sessionStats{loopIterations_.load(), bytesSent_.load(), bytesReceived_.load(),
                        congestionWindow_.load(), bytesInFlight_.load()};
  }

 private:
  class runner final : public handshake::handshakeRunner {
   public:
    explicit runner(session* s) : s_(s) {}
    void OnReceivedParams(ByteView b) override { s_->processTransportParameters(b); }
    void OnHandshakeComplete() override {
      if (s_->perspective_ == PerspectiveServer) s_->runner_->Retire(s_->clientDestConnID_);
      s_->handshakeCompleteChan_.Close();
    }
    void OnError(const Error& e) override { s_->closeLocal(e); }
    void DropKeys(EncryptionLevel l) override { s_->dropEncryptionLevel(l); }

   private:
    session* s_;
  };

  static Task<void> runLoop(std::shared_ptr<session> self);
  static Task<void> sender(std::shared_ptr<session> self);
  void waitEnd();
  // Takes the streams reported completed out of the streams map; run loop only.
  void deleteCompletedStreams();
  bool queueClose(closeError e);
  void closeLocal(std::optional<Error> e);
  void destroyImpl(const Error& e);
  Task<void> handleCloseError(const closeError& ce);
  void maybeResetTimer();
  void handleHandshakeComplete();
  Time idleTimeoutStartTime() const;

  // receiving
  bool handlePacketImpl(const receivedPacket& rp);
  bool handleSinglePacket(receivedPacket p, const wire::Header& hdr);
  bool handleRetryPacket(const wire::Header& hdr);
  // `buffer` holds the packet's bytes; STREAM frames keep their data there.
  std::optional<Error> handleUnpackedPacket(const unpackedPacket& p, Time rcvTime, packetBuffer* buffer);
  std::optional<Error> handleFrame(const wire::FramePtr& f, PacketNumber pn, EncryptionLevel level);
  void tryQueueingUndecryptablePacket(const receivedPacket& p);
  void tryDecryptingQueuedPackets();
  void processTransportParameters(ByteView data);
  void dropEncryptionLevel(EncryptionLevel level);

  // sending
  Task<std::optional<Error>> sendPackets();
  Task<std::optional<Error>> maybeSendAckOnlyPacket();
  Task<std::optional<Error>> sendProbePacket(EncryptionLevel level);
  Task<std::pair<bool, std::optional<Error>>> sendPacket();
  Task<void> sendPackedPacket(packedPacketPtr p);
  Task<std::pair<Bytes, std::optional<Error>>> sendConnectionClose(qerr::QuicError e);
  void logPacket(const packedPacket& p) const;
  // A server sends an address it has not validated at most three times what it received.
  bool amplificationLimited() const;

  ConnectionID handshakeDestConnID_;
  ConnectionID origDestConnID_;
  ConnectionID clientDestConnID_;
  size_t srcConnIDLen_;
  Perspective perspective_;
  VersionNumber initialVersion_;
  VersionNumber version_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<connection> conn_;
  std::shared_ptr<sessionRunner> runner_;
  std::unique_ptr<sendQueue> sendQueue_;
  // Declared before the sent-packet handler, so that the history (whose frames name streams
  // without holding them) goes first when the session goes.
  std::shared_ptr<streamsMap> streamsMap_;
  std::unique_ptr<connIDManager> connIDManager_;
  std::unique_ptr<connIDGenerator> connIDGenerator_;
  congestion::RTTStats rttStats_;
  std::unique_ptr<cryptoStreamManager> cryptoStreamManager_;
  std::unique_ptr<ackhandler::sentPacketHandler> sentPacketHandler_;
  std::unique_ptr<ackhandler::receivedPacketHandler> receivedPacketHandler_;
  std::unique_ptr<retransmissionQueue> retransmissionQueue_;
  std::shared_ptr<framerI> framer_;
  std::unique_ptr<windowUpdateQueue> windowUpdateQueue_;
  std::shared_ptr<flowcontrol::connectionFlowController> connFlowController_;
  std::string tokenStoreKey_;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator_;
  std::unique_ptr<packetUnpacker> unpacker_;
  std::unique_ptr<wire::FrameParser> frameParser_;
  std::unique_ptr<packetPacker> packer_;
  runner handshakeRunner_{this};
  std::unique_ptr<cryptoStream> initialStream_, handshakeStream_, oneRTTStream_;
  std::unique_ptr<handshake::cryptoSetup> cryptoSetup_;
  std::optional<Error> setupErr_;

  Chan<receivedPacket> receivedPackets_ = Chan<receivedPacket>::Make(MaxSessionUnprocessedPackets);
  Chan<Empty> sendingScheduled_ = Chan<Empty>::Make(1);
  std::atomic<bool> closeOnce_{false};
  Chan<closeError> closeChan_ = Chan<closeError>::Make(1);
  platform::concurrency::Context ctx_;
  CancelFunc ctxCancel_;
  platform::concurrency::Context handshakeCtx_;
  CancelFunc handshakeCtxCancel_;
  std::vector<receivedPacket> undecryptablePackets_;
  Chan<Empty> earlySessionReadyChan_ = Chan<Empty>::Make(0);
  Chan<Empty> handshakeCompleteChan_ = Chan<Empty>::Make(0);
  bool handshakeComplete_ = false;
  bool receivedRetry_ = false;
  bool receivedFirstPacket_ = false;
  Time sessionCreationTime_{}, lastPacketReceivedTime_{}, firstAckElicitingPacketAfterIdleSentTime_{},
      pacingDeadline_{};
  std::optional<handshake::TransportParameters> peerParams_;
  // The peer's stream windows for flow controllers made on application threads.
  std::atomic<bool> havePeerParams_{false};
  std::atomic<ByteCount> peerMaxStreamDataUni_{0}, peerMaxStreamDataBidiLocal_{0},
      peerMaxStreamDataBidiRemote_{0};
  utils::Timer timer_;
  bool keepAlivePingSent_ = false;
  Duration keepAliveInterval_{0};
  // A peer that was sending stream data and fell silent is asked with a PING whether it is
  // still there, once a second while the silence lasts: a peer that restarted answers with a
  // stateless reset, which ends the connection at once, instead of after the keep-alive and the
  // probe time-outs (tens of seconds, with every stream on it standing still). Any packet it
  // sends back without stream data ends the asking.
  bool peerSilenceProbing_ = false;
  Time lastSilenceProbe_{};
  // Another connection to the same address asked whether the peer still knows this one: the
  // run loop sends a PING unless it heard from the peer within the last second (many requests
  // in a row cost one PING).
  std::atomic<bool> probeRequested_{false};
  std::atomic<int64_t> lastProbeWake_{0};  // steady clock ticks
  Time nextSilenceProbe() const;
  std::string logID_;
  std::shared_ptr<utils::Logger> logger_;
  std::unique_ptr<SerialQueue> queue_;
  std::atomic<bool> started_{false};
  mutable std::mutex runErrMu_;
  std::optional<Error> runErr_;
  bool addressValidated_ = false;
  std::atomic<uint64_t> bytesReceived_{0}, bytesSent_{0}, loopIterations_{0};
  // Copies of the sent-packet handler's figures for stats(), taken at each wake of the loop.
  std::atomic<ByteCount> congestionWindow_{0}, bytesInFlight_{0};
  // Streams reported completed and not yet taken out of the streams map by the run loop.
  std::mutex completedMu_;
  std::vector<StreamID> completedStreams_;  // under completedMu_
  std::atomic<bool> completedPending_{false};
};

void sessionStreamSender::queueControlFrame(wire::FramePtr f) {
  if (auto s = s_.lock()) s->queueControlFrame(std::move(f));
}
void sessionStreamSender::onHasStreamData(StreamID id) {
  if (auto s = s_.lock()) s->onHasStreamData(id);
}
void sessionStreamSender::onStreamCompleted(StreamID id) {
  if (auto s = s_.lock()) s->onStreamCompleted(id);
}

session::session(const params& p)
    : handshakeDestConnID_(p.destConnID),
      origDestConnID_(p.origDestConnID.value_or(ConnectionID())),
      clientDestConnID_(p.clientDestConnID),
      srcConnIDLen_(p.srcConnID.Len()),
      perspective_(p.perspective),
      initialVersion_(p.initialVersion),
      version_(p.version),
      config_(p.conf),
      conn_(p.conn),
      runner_(p.runner),
      tokenGenerator_(p.tokenGenerator),
      logger_(p.logger ? p.logger : utils::DefaultLogger()) {
  if (p.perspective == PerspectiveServer) {
    logID_ = p.origDestConnID ? p.origDestConnID->String() : p.destConnID.String();
  } else {
    logID_ = p.destConnID.String();
  }
}

session::~session() {
  while (auto r = receivedPackets_.TryRecv()) {
    if (!r->ok) break;
    releasePacket(r->value);
  }
  for (auto& p : undecryptablePackets_) releasePacket(p);
  // The queue waits for its running tasks when it goes, which one of its own pool's threads
  // must not do: the last reference usually goes as the run loop ends. Its own tasks hold the
  // session, so with none pending (or from inside the last one) there is nothing to wait for
  // and it goes here; handed to the blocking pool it could still be pending at exit.
  if (queue_ && queue_->Pending() > 0 && ExecutorPool::Network().InPool() &&
      !onOwnStrand(*queue_)) {
    std::shared_ptr<SerialQueue> q(std::move(queue_));
    // Moved, not copied: the last reference must go on the blocking pool, never here.
    boost::asio::post(ExecutorPool::Blocking().Executor(), [q = std::move(q)] {});
  }
}

void session::init(const params& p) {
  std::weak_ptr<session> weak = weak_from_this();
  connIDManager_ = newConnIDManager(
      p.destConnID,
      [this](const StatelessResetToken& t) { runner_->AddResetToken(t, shared_from_this()); },
      [this](const StatelessResetToken& t) { runner_->RemoveResetToken(t); },
      [this](const StatelessResetToken& t) { runner_->RetireResetToken(t); },
      [this](wire::FramePtr f) { queueControlFrame(std::move(f)); });
  connIDGenerator::callbacks cb;
  cb.addConnectionID = [this](const ConnectionID& id) { return runner_->Add(id, shared_from_this()); };
  cb.removeConnectionID = [this](const ConnectionID& id) { runner_->Remove(id); };
  cb.retireConnectionID = [this](const ConnectionID& id) { runner_->Retire(id); };
  cb.replaceWithClosed = [this](const ConnectionID& id, std::shared_ptr<packetHandler> h) {
    runner_->ReplaceWithClosed(id, std::move(h));
  };
  cb.queueControlFrame = [this](wire::FramePtr f) { queueControlFrame(std::move(f)); };
  connIDGenerator_ = newConnIDGenerator(
      p.srcConnID, perspective_ == PerspectiveServer ? p.clientDestConnID : ConnectionID(), cb);

  // preSetup
  sendQueue_ = std::make_unique<sendQueue>(conn_);
  retransmissionQueue_ = newRetransmissionQueue(version_);
  frameParser_ = std::make_unique<wire::FrameParser>(version_);
  receivedPacketHandler_ =
      std::make_unique<ackhandler::receivedPacketHandler>(&rttStats_, logger_, version_);
  connFlowController_ = flowcontrol::NewConnectionFlowController(
      ByteCount{786432}, config_->MaxReceiveConnectionFlowControlWindow,
      [weak] {
        if (auto s = weak.lock()) s->onHasConnectionWindowUpdate();
      },
      &rttStats_, logger_);
  if (config_->ReceiveMemory) {
    // Past the bound of what all sessions' received data may hold, the ones holding the most
    // are ended, this one perhaps by another's task.
    connFlowController_->JoinReceiveMemory(config_->ReceiveMemory, [weak] {
      if (auto s = weak.lock()) {
        s->closeLocal(Error(qerr::Error(
            qerr::FlowControlError, "received data on all connections holds too much memory, this one the most")));
      }
    });
  }
  auto newFlowController = [this, weak](StreamID id) -> std::shared_ptr<flowcontrol::streamFlowController> {
    ByteCount initialSendWindow = 0;
    if (havePeerParams_.load()) {
      if (TypeOf(id) == StreamTypeUni) {
        initialSendWindow = peerMaxStreamDataUni_.load();
      } else if (InitiatedBy(id) == perspective_) {
        initialSendWindow = peerMaxStreamDataBidiRemote_.load();
      } else {
        initialSendWindow = peerMaxStreamDataBidiLocal_.load();
      }
    }
    auto fc = flowcontrol::NewStreamFlowController(
        id, connFlowController_.get(), InitialMaxStreamData,
        config_->MaxReceiveStreamFlowControlWindow, initialSendWindow,
        [weak](StreamID sid) {
          if (auto s = weak.lock()) s->onHasStreamWindowUpdate(sid);
        },
        &rttStats_, logger_);
    // A stream may outlive its session; its controller keeps the connection's alive.
    auto cfc = connFlowController_;
    return std::shared_ptr<flowcontrol::streamFlowController>(
        fc.release(), [cfc](flowcontrol::streamFlowController* c) { delete c; });
  };
  streamsMap_ = newStreamsMap(std::make_shared<sessionStreamSender>(weak), newFlowController,
                              static_cast<uint64_t>(config_->MaxIncomingStreams),
                              static_cast<uint64_t>(config_->MaxIncomingUniStreams), perspective_,
                              version_);
  framer_ = newFramer(streamsMap_, version_);
  std::tie(ctx_, ctxCancel_) = platform::concurrency::WithCancel(platform::concurrency::Background());
  std::tie(handshakeCtx_, handshakeCtxCancel_) =
      platform::concurrency::WithCancel(platform::concurrency::Background());
  sessionCreationTime_ = lastPacketReceivedTime_ = std::chrono::steady_clock::now();
  windowUpdateQueue_ = newWindowUpdateQueue(streamsMap_, connFlowController_.get(),
                                            [this](wire::FramePtr f) { framer_->QueueControlFrame(std::move(f)); });

  sentPacketHandler_ = std::make_unique<ackhandler::sentPacketHandler>(
      perspective_ == PerspectiveServer ? 0 : p.initialPacketNumber, &rttStats_, nullptr, logger_);
  initialStream_ = newCryptoStream();
  handshakeStream_ = newCryptoStream();
  oneRTTStream_ = std::make_unique<postHandshakeCryptoStream>(newCryptoStream(), framer_.get());

  handshake::TransportParameters tp;
  tp.InitialMaxStreamDataBidiLocal = InitialMaxStreamData;
  tp.InitialMaxStreamDataBidiRemote = InitialMaxStreamData;
  tp.InitialMaxStreamDataUni = InitialMaxStreamData;
  tp.InitialMaxData = 786432;
  tp.IdleTimeout = config_->IdleTimeout;
  tp.MaxBidiStreamNum = config_->MaxIncomingStreams;
  tp.MaxUniStreamNum = config_->MaxIncomingUniStreams;
  tp.MaxAckDelay = MaxAckDelayInclGranularity;
  tp.AckDelayExponent = AckDelayExponent;
  tp.DisableMigration = true;
  tp.ActiveConnectionIDLimit = MaxActiveConnectionIDs;
  if (perspective_ == PerspectiveServer) {
    tp.StatelessResetToken = p.statelessResetToken;
    tp.OriginalConnectionID = origDestConnID_;
  }

  const std::string remote = addrString(conn_->RemoteAddr());
  auto cs = perspective_ == PerspectiveServer
                ? handshake::NewCryptoSetupServer(initialStream_.get(), handshakeStream_.get(),
                                                  oneRTTStream_.get(), p.clientDestConnID, remote,
                                                  tp, &handshakeRunner_, p.tlsConf, &rttStats_, logger_)
                : handshake::NewCryptoSetupClient(initialStream_.get(), handshakeStream_.get(),
                                                  oneRTTStream_.get(), p.destConnID, remote, tp,
                                                  &handshakeRunner_, p.tlsConf, &rttStats_, logger_);
  if (cs) {
    cryptoSetup_ = std::move(*cs);
  } else {
    setupErr_ = cs.error();
  }
  packer_ = newPacketPacker(p.srcConnID, [this] { return connIDManager_->Get(); },
                            initialStream_.get(), handshakeStream_.get(), sentPacketHandler_.get(),
                            retransmissionQueue_.get(), conn_->RemoteAddr(), cryptoSetup_.get(),
                            framer_.get(), receivedPacketHandler_.get(), perspective_, version_);
  unpacker_ = newPacketUnpacker(cryptoSetup_.get(), version_);
  cryptoStreamManager_ = std::make_unique<cryptoStreamManager>(
      cryptoSetup_.get(), initialStream_.get(), handshakeStream_.get(), oneRTTStream_.get());
  // A server's own address is never validated by the TLS layer; a client's peer is the one it
  // chose to talk to.
  addressValidated_ = perspective_ == PerspectiveClient;
  queue_ = std::make_unique<SerialQueue>(platform::concurrency::Background(), 8);

  if (perspective_ == PerspectiveClient) {
    // The server name is not sent (libp2p TLS wants no SNI); it only keys stored tokens.
    tokenStoreKey_ = p.tlsConf.ServerName.empty() ? addrString(conn_->RemoteAddr()) : p.tlsConf.ServerName;
    if (config_->TokenStore_) {
      if (auto t = config_->TokenStore_->Pop(tokenStoreKey_)) packer_->SetToken(t->data);
    }
  }
}

// ---- running ----

void session::run() {
  started_ = true;
  if (!queue_->TrySpawn(runLoop(shared_from_this()))) ctxCancel_();
}

Task<void> session::sender(std::shared_ptr<session> self) {
  auto r = co_await self->sendQueue_->Run();
  if (!r) self->closeLocal(r.error());
}

Task<void> session::runLoop(std::shared_ptr<session> self) {
  session& s = *self;
  if (s.setupErr_) {
    s.destroyImpl(*s.setupErr_);
  } else {
    s.cryptoSetup_->RunHandshake();
  }
  s.queue_->TrySpawn(sender(self));
  // The ClientHello is written by now: send the first Initial.
  if (s.perspective_ == PerspectiveClient) s.scheduleSending();

  closeError closeErr;
  for (;;) {
    s.loopIterations_++;
    s.congestionWindow_.store(s.sentPacketHandler_->congestion().GetCongestionWindow(), std::memory_order_relaxed);
    s.bytesInFlight_.store(s.sentPacketHandler_->bytesInFlight(), std::memory_order_relaxed);
    if (auto c = s.closeChan_.TryRecv()) {
      closeErr = std::move(c->value);
      break;
    }
    if (s.handshakeCompleteChan_ && s.handshakeCompleteChan_.TryRecv()) s.handleHandshakeComplete();
    s.maybeResetTimer();

    bool gotClose = false;
    bool wasProcessed = true;
    {
      Select sel;
      sel.Recv(s.closeChan_, [&](closeError e) {
        closeErr = std::move(e);
        gotClose = true;
      });
      sel.Recv(s.timer_.Chan(), [&] { s.timer_.SetRead(); });
      sel.Recv(s.sendingScheduled_);
      sel.Recv(s.receivedPackets_, [&](receivedPacket p) {
        wasProcessed = s.handlePacketImpl(p);
        // Datagrams that queued up meanwhile are handled in the same wake: one timer update and
        // one sending round for the lot, instead of a wake-up each.
        for (int i = 0; i < kMaxPacketsPerWake; i++) {
          auto more = s.receivedPackets_.TryRecv();
          if (!more || !more->ok) break;
          wasProcessed |= s.handlePacketImpl(more->value);
        }
      });
      if (s.handshakeCompleteChan_) sel.Recv(s.handshakeCompleteChan_, [&] { s.handleHandshakeComplete(); });
      co_await AsyncRun(sel);
    }
    if (gotClose) break;
    s.deleteCompletedStreams();
    if (!wasProcessed) continue;

    const Time now = std::chrono::steady_clock::now();
    if (Time t = s.sentPacketHandler_->GetLossDetectionTimeout(); !IsZero(t) && t < now) {
      if (auto r = s.sentPacketHandler_->OnLossDetectionTimeout(); !r) s.closeLocal(r.error());
    }
    if (s.probeRequested_.exchange(false) && s.handshakeComplete_ &&
        now - s.lastPacketReceivedTime_ >= std::chrono::seconds(1) && now - s.lastSilenceProbe_ >= std::chrono::seconds(1)) {
      s.framer_->QueueControlFrame(std::make_shared<wire::PingFrame>());
      s.packer_->PadNextPastResetSize();
      s.lastSilenceProbe_ = now;
    }
    if (Time t = s.nextSilenceProbe(); !IsZero(t) && now >= t) {
      s.framer_->QueueControlFrame(std::make_shared<wire::PingFrame>());
      s.packer_->PadNextPastResetSize();
      s.lastSilenceProbe_ = now;
    }
    Time pacingTime{};
    if (IsZero(s.pacingDeadline_)) pacingTime = s.sentPacketHandler_->TimeUntilSend();
    if (s.config_->KeepAlive && !s.keepAlivePingSent_ && s.handshakeComplete_ &&
        IsZero(s.firstAckElicitingPacketAfterIdleSentTime_) &&
        now - s.lastPacketReceivedTime_ >= s.keepAliveInterval_ / 2) {
      s.logger_->Debugf("Sending a keep-alive ping to keep the connection alive.");
      s.framer_->QueueControlFrame(std::make_shared<wire::PingFrame>());
      s.keepAlivePingSent_ = true;
    } else if (!IsZero(pacingTime) && now < pacingTime) {
      s.pacingDeadline_ = pacingTime;
      continue;
    }
    if (!s.handshakeComplete_ && now - s.sessionCreationTime_ >= s.config_->HandshakeTimeout) {
      s.destroyImpl(qerr::TimeoutError("Handshake did not complete in time"));
      continue;
    }
    if (s.handshakeComplete_ && now - s.idleTimeoutStartTime() >= s.config_->IdleTimeout) {
      s.destroyImpl(qerr::TimeoutError("No recent network activity"));
      continue;
    }
    if (auto e = co_await s.sendPackets()) s.closeLocal(*e);
  }

  co_await s.handleCloseError(closeErr);
  s.logger_->Infof(fmt::format("Connection {} closed.", s.logID_));
  if (s.cryptoSetup_) s.cryptoSetup_->Close();
  s.sendQueue_->Close();
  while (auto r = s.receivedPackets_.TryRecv()) {
    if (!r->ok) break;
    releasePacket(r->value);
  }
  for (auto& p : s.undecryptablePackets_) releasePacket(p);
  s.undecryptablePackets_.clear();
  {
    std::lock_guard l(s.runErrMu_);
    s.runErr_ = closeErr.err;
  }
  s.ctxCancel_();
}

Time session::idleTimeoutStartTime() const {
  return lastPacketReceivedTime_ > firstAckElicitingPacketAfterIdleSentTime_
             ? lastPacketReceivedTime_
             : firstAckElicitingPacketAfterIdleSentTime_;
}

void session::maybeResetTimer() {
  Time deadline;
  if (!handshakeComplete_) {
    // Before the handshake only its own time-out ends the session; an idle deadline that passed
    // meanwhile would only wake the loop again and again.
    deadline = sessionCreationTime_ + config_->HandshakeTimeout;
  } else if (config_->KeepAlive && !keepAlivePingSent_ &&
             IsZero(firstAckElicitingPacketAfterIdleSentTime_)) {
    // The keep-alive time counts only while a PING could go out: with an ack-eliciting packet
    // already unanswered it would stay in the past and wake the loop without end.
    deadline = idleTimeoutStartTime() + keepAliveInterval_ / 2;
  } else {
    deadline = idleTimeoutStartTime() + config_->IdleTimeout;
  }
  // An ACK cannot go out while an unvalidated peer's allowance is spent, so its alarm would stay
  // due and wake the loop without end; the next datagram from the peer wakes the loop anyway.
  if (Time t = receivedPacketHandler_->GetAlarmTimeout(); !IsZero(t) && t < deadline && !amplificationLimited())
    deadline = t;
  if (Time t = sentPacketHandler_->GetLossDetectionTimeout(); !IsZero(t) && t < deadline) deadline = t;
  if (!IsZero(pacingDeadline_) && pacingDeadline_ < deadline) deadline = pacingDeadline_;
  if (Time t = nextSilenceProbe(); !IsZero(t) && t < deadline) deadline = t;
  timer_.Reset(deadline);
}

Time session::nextSilenceProbe() const {
  if (!peerSilenceProbing_ || !handshakeComplete_) return Time{};
  const Duration silence = std::max<Duration>(std::chrono::seconds(1), 3 * rttStats_.SmoothedRTT());
  return std::max(lastPacketReceivedTime_, lastSilenceProbe_) + silence;
}

void session::handleHandshakeComplete() {
  handshakeComplete_ = true;
  runner_->ProbeOthers(conn_->RemoteAddr(), this);
  handshakeCompleteChan_ = Chan<Empty>();
  handshakeCtxCancel_();
  connIDGenerator_->SetHandshakeComplete();
  sentPacketHandler_->SetHandshakeComplete();
  if (perspective_ == PerspectiveServer && tokenGenerator_) {
    auto f = std::make_shared<wire::NewTokenFrame>();
    f->Token = tokenGenerator_->NewToken(conn_->RemoteAddr());
    queueControlFrame(std::move(f));
  }
}

void session::deleteCompletedStreams() {
  if (!completedPending_.exchange(false, std::memory_order_acq_rel)) return;
  std::vector<StreamID> ids;
  {
    std::lock_guard l(completedMu_);
    ids.swap(completedStreams_);
  }
  for (StreamID id : ids) {
    if (auto r = streamsMap_->DeleteStream(id); !r) {
      closeLocal(r.error());
      return;
    }
  }
}

// ---- closing ----

bool session::queueClose(closeError e) {
  if (closeOnce_.exchange(true)) return false;
  closeChan_.TrySend(std::move(e));
  return true;
}

void session::closeLocal(std::optional<Error> e) {
  if (closeOnce_.load()) return;
  if (e) {
    logger_->Errorf(fmt::format("Closing session with error: {}", e->Text()));
  } else {
    logger_->Infof("Closing session.");
  }
  queueClose(closeError{std::move(e), false, false});
}

void session::destroyImpl(const Error& e) {
  if (closeOnce_.load()) return;
  if (e.Timeout()) {
    logger_->Errorf(fmt::format("Destroying session {}: {}", handshakeDestConnID_.String(), e.Text()));
  } else {
    logger_->Errorf(
        fmt::format("Destroying session {} with error: {}", handshakeDestConnID_.String(), e.Text()));
  }
  queueClose(closeError{e, false, true});
}

void session::closeRemote(const Error& e) {
  if (closeOnce_.load()) return;
  logger_->Errorf(fmt::format("Peer closed session with error: {}", e.Text()));
  queueClose(closeError{e, true, true});
}

void session::waitEnd() {
  if (!started_.load()) return;
  ctx_.Done().Recv();
}

Result<void> session::Close() {
  closeLocal(std::nullopt);
  waitEnd();
  return {};
}

Result<void> session::CloseWithError(ApplicationErrorCode code, const std::string& desc) {
  closeLocal(Error(qerr::ApplicationError(code, desc)));
  waitEnd();
  return {};
}

void session::destroy(const Error& err) {
  destroyImpl(err);
  // The packet handler map destroys sessions from its read loop on a network thread, which
  // must not wait for another task of the pool.
  if (!ExecutorPool::Network().InPool()) waitEnd();
}

PacketNumber session::closeForRecreating() {
  destroy(errCloseForRecreating());
  return sentPacketHandler_->PeekPacketNumber(EncryptionInitial).first;
}

Task<void> session::handleCloseError(const closeError& ce) {
  Error err = ce.err ? *ce.err : Error(qerr::ApplicationError(0, ""));
  qerr::QuicError qe = ToQuicError(err);
  streamsMap_->CloseWithError(Error(qe));
  connIDManager_->Close();
  if (ce.remote) {
    connIDGenerator_->ReplaceWithClosed(std::make_shared<closedRemoteSession>(perspective_));
    co_return;
  }
  if (ce.immediate) {
    connIDGenerator_->RemoveAll();
    co_return;
  }
  // Its own statement: the error goes by value, which g++ 12 mishandles inside a co_await.
  auto closeOp = sendConnectionClose(qe);
  auto [raw, sendErr] = co_await std::move(closeOp);
  if (sendErr) logger_->Debugf(fmt::format("Error sending CONNECTION_CLOSE: {}", sendErr->Text()));
  auto cs = std::make_shared<closedLocalSession>(conn_, std::move(raw), perspective_, logger_);
  connIDGenerator_->ReplaceWithClosed(cs);
}

// ---- receiving ----

void session::handlePacket(receivedPacket p) {
  bytesReceived_ += p.data.size();
  if (ctx_.Err()) {
    releasePacket(p);
    return;
  }
  packetBuffer* buf = p.buffer;
  ByteView data = p.data;
  if (!receivedPackets_.TrySend(std::move(p))) {
    receivedPacket dropped;
    dropped.buffer = buf;
    dropped.data = data;
    releasePacket(dropped);
  }
}

bool session::handlePacketImpl(const receivedPacket& rp) {
  ByteView data = rp.data;
  int counter = 0;
  ConnectionID lastConnID;
  bool processed = false;
  while (!data.empty()) {
    receivedPacket p = rp;
    p.data = data;
    auto parsed = wire::ParsePacket(p.data, srcConnIDLen_);
    if (!parsed) {
      if (logger_->Debug()) logger_->Debugf(fmt::format("error parsing packet: {}", parsed.error().Text()));
      break;
    }
    if (parsed->packet.empty()) break;  // a version we do not speak
    if (counter > 0) {
      if (!(parsed->hdr.DestConnectionID == lastConnID)) {
        if (logger_->Debug())
          logger_->Debugf(fmt::format("coalesced packet has different destination connection ID: {}, expected {}",
                                      parsed->hdr.DestConnectionID.String(), lastConnID.String()));
        break;
      }
    }
    // Each packet owns a reference of its own, besides the one this loop holds until its
    // end: frames of an earlier packet may still point into the datagram on a reader's
    // thread, so the count must not reach zero while later packets are handled.
    if (p.buffer) p.buffer->Split();
    lastConnID = parsed->hdr.DestConnectionID;
    counter++;
    if (logger_->Debug() && (counter > 1 || !parsed->rest.empty())) {
      logger_->Debugf(fmt::format("Parsed a coalesced packet. Part {}: {} bytes. Remaining: {} bytes.",
                                  counter, parsed->packet.size(), parsed->rest.size()));
    }
    p.data = parsed->packet;
    ByteView rest = parsed->rest;
    processed |= handleSinglePacket(p, parsed->hdr);
    data = rest;
  }
  if (rp.buffer) rp.buffer->Drop();
  return processed;
}

bool session::handleSinglePacket(receivedPacket p, const wire::Header& hdr) {
  auto giveBack = [&] {
    if (p.buffer) p.buffer->Decrement();
  };
  if (hdr.IsLongHeader && hdr.Type == PacketTypeRetry) {
    bool r = handleRetryPacket(hdr);
    giveBack();
    return r;
  }
  if (receivedFirstPacket_ && hdr.IsLongHeader && !(hdr.SrcConnectionID == handshakeDestConnID_)) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Dropping {} packet with unexpected source connection ID: {} (expected {})",
                                  packetTypeName(hdr), hdr.SrcConnectionID.String(),
                                  handshakeDestConnID_.String()));
    giveBack();
    return false;
  }
  if (hdr.IsLongHeader && hdr.Type == PacketType0RTT) {
    giveBack();
    return false;
  }
  if (!cryptoSetup_) {
    giveBack();
    return false;
  }
  // The bytes belong to our own receive buffer.
  std::span<uint8_t> bytes(const_cast<uint8_t*>(p.data.data()), p.data.size());
  auto up = unpacker_->Unpack(hdr, p.rcvTime, bytes);
  if (!up) {
    const Error& e = up.error();
    if (e == ErrKeysDropped()) {
      if (logger_->Debug())
        logger_->Debugf(fmt::format("Dropping {} packet because we already dropped the keys.", packetTypeName(hdr)));
    } else if (e == ErrKeysNotYetAvailable()) {
      tryQueueingUndecryptablePacket(p);
      return false;
    } else if (e == wire::ErrInvalidReservedBits()) {
      closeLocal(Error(qerr::Error(qerr::ProtocolViolation, e.Text())));
    } else if (logger_->Debug()) {
      logger_->Debugf(fmt::format("Dropping {} packet that could not be unpacked. Error: {}",
                                  packetTypeName(hdr), e.Text()));
    }
    giveBack();
    return false;
  }
  if (logger_->Debug()) {
    logger_->Debugf(fmt::format("<- Reading packet {:#x} ({} bytes) for connection {}, {}",
                                up->packetNumber, p.data.size(), hdr.DestConnectionID.String(),
                                String(up->encryptionLevel)));
    up->hdr.Log(*logger_);
  }
  // A Handshake packet proves that the client receives at the address it sends from.
  if (up->encryptionLevel == EncryptionHandshake) addressValidated_ = true;
  auto err = handleUnpackedPacket(*up, p.rcvTime, p.buffer);
  giveBack();
  if (err) {
    closeLocal(*err);
    return false;
  }
  return true;
}

bool session::handleRetryPacket(const wire::Header& hdr) {
  auto ignore = [&](const std::string& msg) {
    if (logger_->Debug()) logger_->Debugf(msg);
    return false;
  };
  if (perspective_ == PerspectiveServer) return ignore("Ignoring Retry.");
  if (receivedFirstPacket_) return ignore("Ignoring Retry, since we already received a packet.");
  if (logger_->Debug()) {
    wire::ExtendedHeader eh;
    static_cast<wire::Header&>(eh) = hdr;
    eh.Log(*logger_);
  }
  if (!(hdr.OrigDestConnectionID == handshakeDestConnID_)) {
    return ignore(fmt::format(
        "Ignoring spoofed Retry. Original Destination Connection ID: {}, expected: {}",
        hdr.OrigDestConnectionID.String(), handshakeDestConnID_.String()));
  }
  if (hdr.SrcConnectionID == handshakeDestConnID_)
    return ignore("Ignoring Retry, since the server didn't change the Source Connection ID.");
  if (receivedRetry_) return ignore("Ignoring Retry, since a Retry was already received.");
  if (logger_->Debug()) {
    logger_->Debugf("<- Received Retry");
    logger_->Debugf(fmt::format("Switching destination connection ID to: {}", hdr.SrcConnectionID.String()));
  }
  origDestConnID_ = handshakeDestConnID_;
  receivedRetry_ = true;
  if (auto r = sentPacketHandler_->ResetForRetry(); !r) {
    closeLocal(r.error());
    return false;
  }
  handshakeDestConnID_ = hdr.SrcConnectionID;
  cryptoSetup_->ChangeConnectionID(hdr.SrcConnectionID);
  packer_->SetToken(hdr.Token);
  connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
  scheduleSending();
  return true;
}

std::optional<Error> session::handleUnpackedPacket(const unpackedPacket& p, Time rcvTime,
                                                   packetBuffer* buffer) {
  if (p.data.empty()) return Error(qerr::Error(qerr::ProtocolViolation, "empty packet"));
  if (!receivedFirstPacket_ && perspective_ == PerspectiveClient && p.hdr.IsLongHeader &&
      !(p.hdr.SrcConnectionID == handshakeDestConnID_)) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Received first packet. Switching destination connection ID to: {}",
                                  p.hdr.SrcConnectionID.String()));
    handshakeDestConnID_ = p.hdr.SrcConnectionID;
    connIDManager_->ChangeInitialConnID(p.hdr.SrcConnectionID);
  }
  receivedFirstPacket_ = true;
  lastPacketReceivedTime_ = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime_ = Time{};
  keepAlivePingSent_ = false;

  utils::Reader r(p.data);
  bool isAckEliciting = false;
  bool carriedStreamData = false;
  for (;;) {
    auto f = frameParser_->ParseNext(r, p.encryptionLevel, buffer);
    if (!f) return f.error();
    if (!*f) break;
    if ((*f)->Kind() != wire::FrameKind::Ack) isAckEliciting = true;
    if ((*f)->Kind() == wire::FrameKind::Stream) carriedStreamData = true;
    if (auto e = handleFrame(*f, p.packetNumber, p.encryptionLevel)) return e;
  }
  if (carriedStreamData) {
    peerSilenceProbing_ = true;
    lastSilenceProbe_ = Time{};
  } else if (!IsZero(lastSilenceProbe_)) {
    peerSilenceProbing_ = false;  // the peer answered: it is there
  }
  receivedPacketHandler_->ReceivedPacket(p.packetNumber, p.encryptionLevel, rcvTime, isAckEliciting);
  return std::nullopt;
}

std::optional<Error> session::handleFrame(const wire::FramePtr& f, PacketNumber pn,
                                          EncryptionLevel level) {
  using wire::FrameKind;
  if (logger_->Debug()) wire::LogFrame(*logger_, *f, false);
  auto err = [](auto r) -> std::optional<Error> {
    if (!r) return r.error();
    return std::nullopt;
  };
  switch (f->Kind()) {
    case FrameKind::Ack: {
      auto& a = static_cast<const wire::AckFrame&>(*f);
      if (auto r = sentPacketHandler_->ReceivedAck(a, pn, level, lastPacketReceivedTime_); !r)
        return r.error();
      if (level == Encryption1RTT) {
        receivedPacketHandler_->IgnoreBelow(sentPacketHandler_->GetLowestPacketNotConfirmedAcked());
        cryptoSetup_->SetLargest1RTTAcked(a.LargestAcked());
      }
      return std::nullopt;
    }
    case FrameKind::ConnectionClose: {
      auto& c = static_cast<const wire::ConnectionCloseFrame&>(*f);
      qerr::QuicError e = c.IsApplicationError ? qerr::ApplicationError(c.ErrorCode, c.ReasonPhrase)
                                               : qerr::Error(c.ErrorCode, c.ReasonPhrase);
      closeRemote(Error(e));
      return std::nullopt;
    }
    case FrameKind::Crypto: {
      auto done = cryptoStreamManager_->HandleCryptoFrame(static_cast<const wire::CryptoFrame&>(*f), level);
      if (!done) return done.error();
      if (*done) tryDecryptingQueuedPackets();
      return std::nullopt;
    }
    case FrameKind::Stream: {
      auto sf = std::static_pointer_cast<wire::StreamFrame>(f);
      auto str = streamsMap_->GetOrOpenReceiveStream(sf->StreamID_);
      if (!str) return str.error();
      if (!*str) return std::nullopt;
      return err((*str)->handleStreamFrame(sf));
    }
    case FrameKind::ResetStream: {
      auto& rf = static_cast<const wire::ResetStreamFrame&>(*f);
      auto str = streamsMap_->GetOrOpenReceiveStream(rf.StreamID_);
      if (!str) return str.error();
      if (!*str) return std::nullopt;
      return err((*str)->handleResetStreamFrame(rf));
    }
    case FrameKind::MaxStreamData: {
      auto& mf = static_cast<const wire::MaxStreamDataFrame&>(*f);
      auto str = streamsMap_->GetOrOpenSendStream(mf.StreamID_);
      if (!str) return str.error();
      if (*str) (*str)->handleMaxStreamDataFrame(mf);
      return std::nullopt;
    }
    case FrameKind::StopSending: {
      auto& sf = static_cast<const wire::StopSendingFrame&>(*f);
      auto str = streamsMap_->GetOrOpenSendStream(sf.StreamID_);
      if (!str) return str.error();
      if (*str) (*str)->handleStopSendingFrame(sf);
      return std::nullopt;
    }
    case FrameKind::MaxData:
      connFlowController_->UpdateSendWindow(static_cast<const wire::MaxDataFrame&>(*f).ByteOffset);
      return std::nullopt;
    case FrameKind::MaxStreams:
      return err(streamsMap_->HandleMaxStreamsFrame(static_cast<const wire::MaxStreamsFrame&>(*f)));
    case FrameKind::NewConnectionID:
      return err(connIDManager_->Add(static_cast<const wire::NewConnectionIDFrame&>(*f)));
    case FrameKind::RetireConnectionID:
      return err(connIDGenerator_->Retire(static_cast<const wire::RetireConnectionIDFrame&>(*f).SequenceNumber));
    case FrameKind::NewToken: {
      if (perspective_ == PerspectiveServer)
        return Error(qerr::Error(qerr::ProtocolViolation, "Received NEW_TOKEN frame from the client."));
      if (config_->TokenStore_)
        config_->TokenStore_->Put(tokenStoreKey_, ClientToken{static_cast<const wire::NewTokenFrame&>(*f).Token});
      return std::nullopt;
    }
    case FrameKind::PathChallenge: {
      auto resp = std::make_shared<wire::PathResponseFrame>();
      resp->Data = static_cast<const wire::PathChallengeFrame&>(*f).Data;
      queueControlFrame(std::move(resp));
      return std::nullopt;
    }
    case FrameKind::PathResponse: return Error("unexpected PATH_RESPONSE frame");
    case FrameKind::Ping:
    case FrameKind::DataBlocked:
    case FrameKind::StreamDataBlocked:
    case FrameKind::StreamsBlocked: return std::nullopt;
  }
  return std::nullopt;
}

void session::tryQueueingUndecryptablePacket(const receivedPacket& p) {
  if (handshakeComplete_) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Received undecryptable packet from {} after the handshake ({} bytes)",
                                  addrString(p.remoteAddr), p.data.size()));
    if (p.buffer) p.buffer->Decrement();
    return;
  }
  if (undecryptablePackets_.size() >= static_cast<size_t>(MaxUndecryptablePackets)) {
    logger_->Infof(fmt::format("Dropping undecrytable packet ({} bytes). Undecryptable packet queue full.",
                               p.data.size()));
    if (p.buffer) p.buffer->Decrement();
    return;
  }
  logger_->Infof(fmt::format("Queueing packet ({} bytes) for later decryption", p.data.size()));
  undecryptablePackets_.push_back(p);
}

void session::tryDecryptingQueuedPackets() {
  for (auto& p : undecryptablePackets_) {
    // Not through handlePacket: these bytes were counted when they arrived.
    receivedPacket copy = p;
    if (!receivedPackets_.TrySend(std::move(copy))) releasePacket(p);
  }
  undecryptablePackets_.clear();
}

void session::processTransportParameters(ByteView data) {
  handshake::TransportParameters params;
  if (auto r = params.Unmarshal(data, Opposite(perspective_)); !r) {
    closeLocal(r.error());
    return;
  }
  if (perspective_ == PerspectiveClient) {
    if (!(params.OriginalConnectionID == origDestConnID_)) {
      closeLocal(Error(qerr::Error(qerr::TransportParameterError,
                                   fmt::format("expected original_connection_id to equal {}, is {}",
                                               origDestConnID_.String(),
                                               params.OriginalConnectionID.String()))));
      return;
    }
    if (params.PreferredAddress_) {
      logger_->Debugf("Server sent preferred_address. Retiring the preferred_address connection ID.");
      auto rf = std::make_shared<wire::RetireConnectionIDFrame>();
      rf->SequenceNumber = 1;
      framer_->QueueControlFrame(rf);
    }
  }
  if (logger_->Debug()) logger_->Debugf(fmt::format("Received Transport Parameters: {}", params.String()));
  peerParams_ = params;
  keepAliveInterval_ = std::min<Duration>(params.IdleTimeout / 2, MaxKeepAliveInterval);
  peerMaxStreamDataUni_ = params.InitialMaxStreamDataUni;
  peerMaxStreamDataBidiLocal_ = params.InitialMaxStreamDataBidiLocal;
  peerMaxStreamDataBidiRemote_ = params.InitialMaxStreamDataBidiRemote;
  havePeerParams_ = true;
  if (auto r = streamsMap_->UpdateLimits(params); !r) {
    closeLocal(r.error());
    return;
  }
  packer_->HandleTransportParameters(params);
  frameParser_->SetAckDelayExponent(params.AckDelayExponent);
  connFlowController_->UpdateSendWindow(params.InitialMaxData);
  rttStats_.SetMaxAckDelay(params.MaxAckDelay);
  if (auto r = connIDGenerator_->SetMaxActiveConnIDs(params.ActiveConnectionIDLimit); !r) {
    closeLocal(r.error());
    return;
  }
  if (params.StatelessResetToken) connIDManager_->SetStatelessResetToken(*params.StatelessResetToken);
  earlySessionReadyChan_.Close();
}

void session::dropEncryptionLevel(EncryptionLevel level) {
  sentPacketHandler_->DropPackets(level);
  receivedPacketHandler_->DropPackets(level);
}

// ---- sending ----

bool session::amplificationLimited() const {
  if (addressValidated_) return false;
  return bytesSent_.load() + packer_->maxPacketSize() > 3 * bytesReceived_.load();
}

Task<std::optional<Error>> session::sendPackets() {
  pacingDeadline_ = Time{};
  auto sendMode = sentPacketHandler_->SendMode_();
  if (sendMode == ackhandler::SendNone) co_return std::nullopt;
  const int numPackets = sentPacketHandler_->ShouldSendNumPackets();
  int numPacketsSent = 0;
  for (;;) {
    if (amplificationLimited()) break;
    bool stop = false;
    switch (sendMode) {
      case ackhandler::SendNone: stop = true; break;
      case ackhandler::SendAck:
        // Held by the window, or by the count of packets in flight with room in the window.
        sentPacketHandler_->SetHeldBack();
        if (numPacketsSent > 0) co_return std::nullopt;
        co_return co_await maybeSendAckOnlyPacket();
      case ackhandler::SendPTOInitial:
      case ackhandler::SendPTOHandshake:
      case ackhandler::SendPTOAppData: {
        EncryptionLevel l = sendMode == ackhandler::SendPTOInitial     ? EncryptionInitial
                            : sendMode == ackhandler::SendPTOHandshake ? EncryptionHandshake
                                                                       : Encryption1RTT;
        if (auto e = co_await sendProbePacket(l)) co_return e;
        numPacketsSent++;
        break;
      }
      case ackhandler::SendAny: {
        auto [sent, e] = co_await sendPacket();
        if (e) co_return e;
        if (!sent) {
          // Nothing to send while window and pacer allowed it: application-limited.
          sentPacketHandler_->SetApplicationLimited(true);
          stop = true;
        } else {
          numPacketsSent++;
        }
        break;
      }
    }
    if (stop || numPacketsSent >= numPackets) break;
    sendMode = sentPacketHandler_->SendMode_();
  }
  if (numPacketsSent == numPackets) {
    // The pacing budget is spent on data with perhaps more left: the pacer, not the
    // application, holds the sender back (probes say nothing of the data).
    if (sendMode == ackhandler::SendAny) sentPacketHandler_->SetApplicationLimited(false);
    pacingDeadline_ = sentPacketHandler_->TimeUntilSend();
  }
  co_return std::nullopt;
}

Task<std::optional<Error>> session::maybeSendAckOnlyPacket() {
  auto p = packer_->MaybePackAckPacket();
  if (!p) co_return p.error();
  if (!*p) co_return std::nullopt;
  sentPacketHandler_->SentPacket((*p)->ToAckHandlerPacket(retransmissionQueue_.get()));
  co_await sendPackedPacket(std::move(*p));
  co_return std::nullopt;
}

Task<std::optional<Error>> session::sendProbePacket(EncryptionLevel level) {
  packedPacketPtr packet;
  for (;;) {
    if (!sentPacketHandler_->QueueProbePacket(level)) break;
    auto p = packer_->MaybePackProbePacket(level);
    if (!p) co_return p.error();
    if (*p) {
      packet = std::move(*p);
      break;
    }
  }
  if (!packet) {
    auto ping = std::make_shared<wire::PingFrame>();
    switch (level) {
      case EncryptionInitial: retransmissionQueue_->AddInitial(ping); break;
      case EncryptionHandshake: retransmissionQueue_->AddHandshake(ping); break;
      default: retransmissionQueue_->AddAppData(ping); break;
    }
    auto p = packer_->MaybePackProbePacket(level);
    if (!p) co_return p.error();
    packet = std::move(*p);
  }
  if (!packet) co_return Error(fmt::format("session BUG: couldn't pack {} probe packet", String(level)));
  sentPacketHandler_->SentPacket(packet->ToAckHandlerPacket(retransmissionQueue_.get()));
  co_await sendPackedPacket(std::move(packet));
  co_return std::nullopt;
}

Task<std::pair<bool, std::optional<Error>>> session::sendPacket() {
  if (auto [blocked, limit] = connFlowController_->IsNewlyBlocked(); blocked) {
    auto f = std::make_shared<wire::DataBlockedFrame>();
    f->DataLimit = limit;
    framer_->QueueControlFrame(std::move(f));
  }
  windowUpdateQueue_->QueueAll();
  auto p = packer_->PackPacket();
  if (!p) co_return std::pair<bool, std::optional<Error>>{false, p.error()};
  if (!*p) co_return std::pair<bool, std::optional<Error>>{false, std::nullopt};
  sentPacketHandler_->SentPacket((*p)->ToAckHandlerPacket(retransmissionQueue_.get()));
  co_await sendPackedPacket(std::move(*p));
  co_return std::pair<bool, std::optional<Error>>{true, std::nullopt};
}

Task<void> session::sendPackedPacket(packedPacketPtr p) {
  if (IsZero(firstAckElicitingPacketAfterIdleSentTime_) && p->IsAckEliciting())
    firstAckElicitingPacketAfterIdleSentTime_ = std::chrono::steady_clock::now();
  logPacket(*p);
  connIDManager_->SentPacket();
  bytesSent_ += p->raw.size();
  auto op = sendQueue_->Send(std::move(p));
  co_await std::move(op);
}

Task<std::pair<Bytes, std::optional<Error>>> session::sendConnectionClose(qerr::QuicError e) {
  if (!cryptoSetup_) co_return std::pair<Bytes, std::optional<Error>>{Bytes{}, *setupErr_};
  if (e.IsApplicationError() && !handshakeComplete_) e = qerr::UserCanceledError();
  auto f = std::make_shared<wire::ConnectionCloseFrame>();
  f->IsApplicationError = e.IsApplicationError();
  f->ErrorCode = e.ErrorCode_;
  f->FrameType = e.FrameType;
  f->ReasonPhrase = e.IsCryptoError() ? "" : e.ErrorMessage;
  Bytes raw;
  auto append = [&](packedPacket& p) {
    logPacket(p);
    raw.insert(raw.end(), p.raw.begin(), p.raw.end());
    p.buffer->Release();
    p.buffer = nullptr;
  };
  if (handshakeComplete_) {
    auto p = packer_->PackConnectionClose(f);
    if (!p) co_return std::pair<Bytes, std::optional<Error>>{Bytes{}, p.error()};
    append(**p);
  } else {
    // The peer may not read what we can seal yet: a server that refuses the ClientHello already
    // has 1-RTT keys while the client has none, and a client whose ServerHello was lost has no
    // Handshake keys. So no 1-RTT close before the handshake completes; a server sends the close
    // in an Initial and a Handshake packet of one datagram, a client (whose Initials fill a
    // datagram by themselves) in the higher of the two it has keys for.
    std::vector<EncryptionLevel> levels;
    const bool haveHandshake = cryptoSetup_->GetHandshakeSealer().has_value();
    const bool haveInitial = cryptoSetup_->GetInitialSealer().has_value();
    if (perspective_ == PerspectiveServer) {
      if (haveInitial) levels.push_back(EncryptionInitial);
      if (haveHandshake) levels.push_back(EncryptionHandshake);
    } else if (haveHandshake || haveInitial) {
      levels.push_back(haveHandshake ? EncryptionHandshake : EncryptionInitial);
    }
    if (levels.empty()) levels.push_back(Encryption1RTT);
    for (EncryptionLevel level : levels) {
      auto p = packer_->PackConnectionCloseAt(level, f);
      if (!p) {
        if (!raw.empty()) break;
        co_return std::pair<Bytes, std::optional<Error>>{Bytes{}, p.error()};
      }
      append(**p);
    }
  }
  bytesSent_ += raw.size();
  auto w = co_await conn_->Write(raw);
  std::optional<Error> err;
  if (!w) err = w.error();
  co_return std::pair<Bytes, std::optional<Error>>{std::move(raw), err};
}

void session::logPacket(const packedPacket& p) const {
  if (!logger_->Debug()) return;
  logger_->Debugf(fmt::format("-> Sending packet {:#x} ({} bytes) for connection {}, {}",
                              p.header.PacketNumber_, p.raw.size(), logID_,
                              String(p.EncryptionLevel_())));
  p.header.Log(*logger_);
  if (p.ack) wire::LogFrame(*logger_, *p.ack, true);
  for (const auto& f : p.frames) wire::LogFrame(*logger_, *f.frame, true);
}

// ---- closed sessions ----

namespace {
Task<void> retransmitClose(std::shared_ptr<connection> c, std::shared_ptr<const Bytes> packet,
                           std::shared_ptr<utils::Logger> logger) {
  auto w = co_await c->Write(*packet);
  if (!w && logger->Debug())
    logger->Debugf(fmt::format("Error retransmitting CONNECTION_CLOSE: {}", w.error().Text()));
}
}  // namespace

void closedLocalSession::handlePacket(receivedPacket p) {
  releasePacket(p);
  if (closed_.load()) return;
  const uint64_t n = ++counter_;
  // Exponential back-off: only the 1st, 2nd, 4th, 8th ... packet is answered.
  if (!isPowerOfTwo(n)) return;
  if (logger_->Debug())
    logger_->Debugf(fmt::format("Received {} packets after sending CONNECTION_CLOSE. Retransmitting.", n));
  if (connClosePacket_.empty()) return;
  platform::concurrency::Spawn(ExecutorPool::Network().Executor(),
                               retransmitClose(conn_, std::make_shared<const Bytes>(connClosePacket_), logger_));
}

Result<void> closedLocalSession::Close() {
  closed_ = true;
  return {};
}

void closedRemoteSession::handlePacket(receivedPacket p) { releasePacket(p); }

// ---- construction ----

std::shared_ptr<quicSession> newSession(
    std::shared_ptr<connection> conn, std::shared_ptr<sessionRunner> runner,
    std::optional<ConnectionID> origDestConnID, ConnectionID clientDestConnID,
    ConnectionID destConnID, ConnectionID srcConnID, StatelessResetToken statelessResetToken,
    std::shared_ptr<const Config> conf, const handshake::TLSConfig& tlsConf,
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator,
    std::shared_ptr<utils::Logger> logger, VersionNumber v) {
  session::params p;
  p.conn = std::move(conn);
  p.runner = std::move(runner);
  p.origDestConnID = std::move(origDestConnID);
  p.clientDestConnID = std::move(clientDestConnID);
  p.destConnID = std::move(destConnID);
  p.srcConnID = std::move(srcConnID);
  p.statelessResetToken = statelessResetToken;
  p.conf = std::move(conf);
  p.tlsConf = tlsConf;
  p.tokenGenerator = std::move(tokenGenerator);
  p.logger = std::move(logger);
  p.version = v;
  p.perspective = PerspectiveServer;
  auto s = std::make_shared<session>(p);
  s->init(p);
  return s;
}

std::shared_ptr<quicSession> newClientSession(
    std::shared_ptr<connection> conn, std::shared_ptr<sessionRunner> runner,
    ConnectionID destConnID, ConnectionID srcConnID, std::shared_ptr<const Config> conf,
    const handshake::TLSConfig& tlsConf, PacketNumber initialPacketNumber,
    VersionNumber initialVersion, std::shared_ptr<utils::Logger> logger, VersionNumber v) {
  session::params p;
  p.conn = std::move(conn);
  p.runner = std::move(runner);
  p.destConnID = std::move(destConnID);
  p.srcConnID = std::move(srcConnID);
  p.conf = std::move(conf);
  p.tlsConf = tlsConf;
  p.logger = std::move(logger);
  p.version = v;
  p.initialVersion = initialVersion;
  p.initialPacketNumber = initialPacketNumber;
  p.perspective = PerspectiveClient;
  auto s = std::make_shared<session>(p);
  s->init(p);
  return s;
}

sessionStats statsOf(const quicSession& s) { return static_cast<const session&>(s).stats(); }

}  // namespace quic
