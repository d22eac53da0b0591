#include "quic/server.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "platform/concurrency/executor.h"
#include "quic/packet_unpacker.h"
#include "quic/queue_strand.h"

namespace quic {

using namespace protocol;  // NOLINT
using platform::concurrency::AsyncRun;
using platform::concurrency::ExecutorPool;
using platform::concurrency::Select;
using platform::concurrency::SerialQueue;

namespace {
// Unknown datagrams waiting for the server: beyond this many they are dropped.
constexpr size_t kPacketQueueCapacity = 256;

// The Initial keys come from the packet itself; opening a copy proves that the packet is
// intact before any state is made for it or any answer sent.
struct initialOpener final : handshake::openingManager {
  std::unique_ptr<handshake::LongHeaderOpener> opener;
  Result<handshake::LongHeaderOpener*> GetInitialOpener() override { return opener.get(); }
  Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override {
    return Fail(handshake::ErrKeysNotYetAvailable());
  }
  Result<handshake::updatableAEAD*> Get1RTTOpener() override {
    return Fail(handshake::ErrKeysNotYetAvailable());
  }
};

Result<void> openInitial(const wire::Header& hdr, ByteView packet) {
  initialOpener k;
  k.opener = std::move(handshake::NewInitialAEAD(hdr.DestConnectionID, PerspectiveServer).second);
  Bytes copy(packet.begin(), packet.end());
  packetUnpacker u(&k, hdr.Version);
  auto r = u.Unpack(hdr, Time{}, copy);
  if (!r) return Fail(r.error());
  return {};
}
}  // namespace

Result<std::shared_ptr<baseServer>> Listen(std::shared_ptr<packetConn> conn,
                                           const handshake::TLSConfig* tlsConf, const Config* config) {
  return listen(std::move(conn), tlsConf, config, false);
}

Result<std::shared_ptr<baseServer>> listen(std::shared_ptr<packetConn> conn,
                                           const handshake::TLSConfig* tlsConf, const Config* config,
                                           bool acceptEarly) {
  if (!tlsConf) return Fail("quic: tls.Config not set");
  auto conf = std::make_shared<Config>(populateServerConfig(config));
  if (auto r = validateConfigVersions(*conf); !r) return Fail(r.error());
  auto m = getMultiplexer().AddConn(conn, conf->ConnectionIDLength, conf->StatelessResetKey);
  if (!m) return Fail(m.error());
  auto tg = handshake::NewTokenGenerator();
  if (!tg) return Fail(tg.error());
  std::shared_ptr<baseServer> s(new baseServer());
  s->acceptEarlySessions_ = acceptEarly;
  s->tlsConf_ = *tlsConf;
  s->config_ = conf;
  s->conn_ = conn;
  s->tokenGenerator_ = std::move(*tg);
  s->sessionHandler_ = *m;
  s->logger_ = utils::DefaultLogger()->WithPrefix("server");
  s->queue_ = std::make_unique<SerialQueue>(platform::concurrency::Background(), kPacketQueueCapacity);
  (*m)->SetServer(s);
  if (s->logger()->Debug())
    s->logger()->Debugf(fmt::format("Listening for udp connections on {}", addrString(conn->LocalAddr())));
  return s;
}

baseServer::~baseServer() {
  // As for a session: the queue's tasks hold the server, so with none pending there is
  // nothing to wait for.
  if (queue_ && queue_->Pending() > 0 && ExecutorPool::Network().InPool() &&
      !onOwnStrand(*queue_)) {
    std::shared_ptr<SerialQueue> q(std::move(queue_));
    // Moved, not copied: the last reference must go on the blocking pool, never here.
    boost::asio::post(ExecutorPool::Blocking().Executor(), [q = std::move(q)] {});
  }
}

void baseServer::setLogger(std::shared_ptr<utils::Logger> l) {
  std::lock_guard lk(loggerMutex_);
  logger_ = std::move(l);
}

std::shared_ptr<utils::Logger> baseServer::logger() const {
  std::lock_guard lk(loggerMutex_);
  return logger_;
}

void baseServer::setCloseError(const Error& err) {
  {
    std::lock_guard l(mutex_);
    if (closed_) return;
    closed_ = true;
    serverError_ = err;
  }
  errorChan_.Close();
}

Result<void> baseServer::Close() {
  {
    std::lock_guard l(mutex_);
    if (closed_) return {};
    closed_ = true;
    if (!serverError_) serverError_ = Error("server closed");
  }
  // The datagram being served may still make a session: its task ends first, so that the
  // sweep below closes that session with the others instead of leaving it to its handshake's
  // time-out. Nothing queued behind it starts any more.
  queue_->Close();
  // Outside the lock: the map reports a socket failure under its own lock by calling
  // setCloseError, which takes ours.
  sessionHandler_->CloseServer();
  errorChan_.Close();
  return {};
}

Result<std::shared_ptr<Session>> baseServer::Accept(const Context& ctx) {
  std::shared_ptr<quicSession> s;
  bool ctxDone = false;
  Select sel;
  sel.Recv(sessionQueue_, [&](std::shared_ptr<quicSession> v) { s = std::move(v); });
  sel.Done(ctx, [&] { ctxDone = true; });
  sel.Recv(errorChan_);
  sel.Run();
  if (s) {
    sessionQueueLen_--;
    return std::static_pointer_cast<Session>(s);
  }
  if (ctxDone) return Fail(Error(ctx.Err()->Text()));
  std::lock_guard l(mutex_);
  return Fail(*serverError_);
}

Task<Result<std::shared_ptr<Session>>> baseServer::AsyncAccept(Context ctx) {
  std::shared_ptr<quicSession> s;
  bool ctxDone = false;
  Select sel;
  sel.Recv(sessionQueue_, [&](std::shared_ptr<quicSession> v) { s = std::move(v); });
  sel.Done(ctx, [&] { ctxDone = true; });
  sel.Recv(errorChan_);
  co_await AsyncRun(sel);
  if (s) {
    sessionQueueLen_--;
    co_return std::static_pointer_cast<Session>(s);
  }
  if (ctxDone) co_return Fail(Error(ctx.Err()->Text()));
  std::lock_guard l(mutex_);
  co_return Fail(*serverError_);
}

void baseServer::handlePacket(receivedPacket p) {
  // One task serves the unknown datagrams in turn; a flood fills its queue and is dropped.
  // The task owns the datagram from here on: refused here, or dropped unrun by the queue's
  // close, it gives the buffer back as it goes.
  if (!queue_->TrySpawn(handlePacketTask(shared_from_this(), ownedPacket(std::move(p))))) {
    if (logger()->Debug()) logger()->Debugf("Dropping a packet: the server's queue is full.");
  }
}

Task<void> baseServer::handlePacketTask(std::shared_ptr<baseServer> self, ownedPacket p) {
  // Its own statement: with the co_await inside the if's condition, g++ 12 built a task
  // that trapped when it resumed.
  bool taken = co_await self->handlePacketImpl(p.get());
  // Taken: the new session holds the reference.
  if (taken) {
    p.handedOn();
  } else {
    p.giveBack();
  }
}

Task<bool> baseServer::handlePacketImpl(receivedPacket& p) {
  if (p.data.size() < MinInitialPacketSize) {
    if (logger()->Debug())
      logger()->Debugf(fmt::format("Dropping a packet that is too small to be a valid Initial ({} bytes)",
                                  p.data.size()));
    co_return false;
  }
  auto parsed = wire::ParsePacket(p.data, config_->ConnectionIDLength);
  if (!parsed) {
    if (logger()->Debug()) logger()->Debugf(fmt::format("Error parsing packet: {}", parsed.error().Text()));
    co_return false;
  }
  const wire::Header& hdr = parsed->hdr;
  if (!hdr.IsLongHeader) co_return false;
  if (!IsSupportedVersion(config_->Versions, hdr.Version)) {
    co_await sendVersionNegotiationPacket(p, hdr);
    co_return false;
  }
  if (hdr.Type != PacketTypeInitial) co_return false;
  if (logger()->Debug()) logger()->Debugf("<- Received Initial packet.");
  if (!hdr.Token.empty() || hdr.DestConnectionID.Len() >= static_cast<size_t>(MinConnectionIDLenInitial)) {
    // A damaged or forged Initial makes no session and draws no answer. Its keys come from the
    // destination ID alone, so this holds for Initials that carry a token just as well.
    if (auto r = openInitial(hdr, parsed->packet); !r) {
      if (logger()->Debug())
        logger()->Debugf(fmt::format("Dropping an Initial packet that could not be opened: {}", r.error().Text()));
      co_return false;
    }
  }
  auto s = co_await handleInitialImpl(p, hdr);
  if (!s) {
    logger()->Errorf(fmt::format("Error occurred handling initial packet: {}", s.error().Text()));
    co_return false;
  }
  co_return *s != nullptr;
}

Task<Result<std::shared_ptr<quicSession>>> baseServer::handleInitialImpl(receivedPacket& p,
                                                                         const wire::Header& hdr) {
  if (hdr.Token.empty() && hdr.DestConnectionID.Len() < static_cast<size_t>(MinConnectionIDLenInitial))
    co_return Fail("too short connection ID");
  std::optional<Token> token;
  std::optional<ConnectionID> origDestConnID;
  if (!hdr.Token.empty()) {
    auto c = tokenGenerator_->DecodeToken(hdr.Token);
    if (c && *c) {
      token = Token{(*c)->IsRetryToken, (*c)->RemoteAddr, (*c)->SentTime, {}};
      if ((*c)->IsRetryToken) origDestConnID = (*c)->OriginalDestConnectionID;
    }
  }
  if (!config_->AcceptToken(p.remoteAddr, token)) {
    if (logger()->Debug()) {
      wire::ExtendedHeader eh;
      static_cast<wire::Header&>(eh) = hdr;
      eh.Log(*logger());
    }
    auto r = co_await sendRetry(p.remoteAddr, hdr);
    if (!r) co_return Fail(r.error());
    co_return std::shared_ptr<quicSession>{};
  }
  const int queued = sessionQueueLen_.load();
  // Past the bound of what received data may hold, a new connection would only add to it.
  const bool memoryFull = config_->ReceiveMemory && config_->ReceiveMemory->full();
  if (queued >= MaxAcceptQueueSize || handshaking_.load() >= config_->MaxIncomingHandshakes || memoryFull) {
    if (logger()->Debug())
      logger()->Debugf(fmt::format(
          "Rejecting new connection. Server currently busy. Accept queue length: {} (max {})", queued,
          MaxAcceptQueueSize));
    auto r = co_await sendServerBusy(p.remoteAddr, hdr);
    if (!r) co_return Fail(r.error());
    co_return std::shared_ptr<quicSession>{};
  }
  ConnectionID connID = GenerateConnectionID(static_cast<size_t>(config_->ConnectionIDLength));
  if (logger()->Debug()) logger()->Debugf(fmt::format("Changing connection ID to {}.", connID.String()));
  auto s = createNewSession(p.remoteAddr, origDestConnID, hdr.DestConnectionID, hdr.SrcConnectionID,
                            connID, hdr.Version);
  if (s) s->handlePacket(p);
  co_return s;
}

std::shared_ptr<quicSession> baseServer::createNewSession(const Addr& remoteAddr,
                                                          std::optional<ConnectionID> origDestConnID,
                                                          const ConnectionID& clientDestConnID,
                                                          const ConnectionID& destConnID,
                                                          const ConnectionID& srcConnID,
                                                          VersionNumber v) {
  auto c = std::make_shared<conn>(conn_, remoteAddr);
  StatelessResetToken token = sessionHandler_->GetStatelessResetToken(srcConnID);
  auto s = newSession(c, sessionHandler_, std::move(origDestConnID), clientDestConnID, destConnID,
                      srcConnID, token, config_, tlsConf_, tokenGenerator_, logger(), v);
  if (!sessionHandler_->AddIfNotTaken(clientDestConnID, s)) return nullptr;
  sessionHandler_->Add(srcConnID, s);
  s->run();
  handshaking_++;
  platform::concurrency::Spawn(ExecutorPool::Network().Executor(), handleNewSession(shared_from_this(), s));
  return s;
}

Task<void> baseServer::handleNewSession(std::shared_ptr<baseServer> self, std::shared_ptr<quicSession> s) {
  bool ended = false;
  {
    Select sel;
    if (self->acceptEarlySessions_) {
      sel.Recv(s->earlySessionReady());
    } else {
      sel.Done(s->HandshakeComplete());
    }
    sel.Done(s->Context(), [&] { ended = true; });
    co_await AsyncRun(sel);
  }
  self->handshaking_--;
  if (ended) co_return;
  self->sessionQueueLen_++;
  bool taken = false;
  Select sel;
  sel.Send(self->sessionQueue_, s, [&] { taken = true; });
  sel.Done(s->Context());
  sel.Recv(self->errorChan_);
  co_await AsyncRun(sel);
  if (!taken) self->sessionQueueLen_--;
}

Task<Result<void>> baseServer::sendRetry(const Addr& remoteAddr, const wire::Header& hdr) {
  Bytes token = tokenGenerator_->NewRetryToken(remoteAddr, hdr.DestConnectionID);
  ConnectionID connID = GenerateConnectionID(static_cast<size_t>(config_->ConnectionIDLength));
  wire::ExtendedHeader rh;
  rh.IsLongHeader = true;
  rh.Type = PacketTypeRetry;
  rh.Version = hdr.Version;
  rh.SrcConnectionID = connID;
  rh.DestConnectionID = hdr.SrcConnectionID;
  rh.OrigDestConnectionID = hdr.DestConnectionID;
  rh.Token = std::move(token);
  if (logger()->Debug()) {
    logger()->Debugf(fmt::format("Changing connection ID to {}.", connID.String()));
    logger()->Debugf("-> Sending Retry");
    rh.Log(*logger());
  }
  Bytes b;
  if (auto r = rh.Write(b, hdr.Version); !r) co_return Fail(r.error());
  auto op = conn_->WriteTo(b, remoteAddr);
  auto w = co_await std::move(op);
  if (!w && logger()->Debug()) logger()->Debugf(fmt::format("Error sending Retry: {}", w.error().Text()));
  co_return Result<void>{};
}

Task<Result<void>> baseServer::sendServerBusy(const Addr& remoteAddr, const wire::Header& hdr) {
  auto [sealer, opener] = handshake::NewInitialAEAD(hdr.DestConnectionID, PerspectiveServer);
  wire::ConnectionCloseFrame ccf;
  ccf.ErrorCode = qerr::ServerBusy;
  wire::ExtendedHeader rh;
  rh.IsLongHeader = true;
  rh.Type = PacketTypeInitial;
  rh.Version = hdr.Version;
  rh.SrcConnectionID = hdr.DestConnectionID;
  rh.DestConnectionID = hdr.SrcConnectionID;
  rh.PacketNumberLen_ = PacketNumberLen4;
  rh.PacketNumber_ = 0;
  rh.Length = ccf.Length(hdr.Version) + sealer->Overhead() + 4;
  packetBuffer* buf = getPacketBuffer();
  Bytes& b = buf->Slice;
  b.clear();
  if (auto r = rh.Write(b, hdr.Version); !r) {
    buf->Release();
    co_return Fail(r.error());
  }
  const size_t payloadOffset = b.size();
  if (auto r = ccf.Write(b, hdr.Version); !r) {
    buf->Release();
    co_return Fail(r.error());
  }
  Bytes scratch(b.begin(), b.end());
  b.resize(payloadOffset);
  sealer->Seal(b, ByteView(scratch.data() + payloadOffset, scratch.size() - payloadOffset), 0,
               ByteView(scratch.data(), payloadOffset));
  const size_t pnOffset = payloadOffset - 4;
  sealer->EncryptHeader(ByteView(b.data() + pnOffset + 4, 16), b.data(),
                        std::span<uint8_t>(b.data() + pnOffset, 4));
  if (logger()->Debug()) {
    rh.Log(*logger());
    wire::LogFrame(*logger(), ccf, true);
  }
  Bytes out(b.begin(), b.end());
  buf->Release();
  auto op = conn_->WriteTo(out, remoteAddr);
  auto w = co_await std::move(op);
  if (!w && logger()->Debug()) logger()->Debugf(fmt::format("Error rejecting connection: {}", w.error().Text()));
  co_return Result<void>{};
}

Task<void> baseServer::sendVersionNegotiationPacket(const receivedPacket& p, const wire::Header& hdr) {
  if (logger()->Debug())
    logger()->Debugf(fmt::format("Client offered version {}, sending Version Negotiation",
                                VersionString(hdr.Version)));
  Bytes data = wire::ComposeVersionNegotiation(hdr.SrcConnectionID, hdr.DestConnectionID, config_->Versions);
  auto op = conn_->WriteTo(data, p.remoteAddr);
  auto w = co_await std::move(op);
  if (!w && logger()->Debug())
    logger()->Debugf(fmt::format("Error sending Version Negotiation: {}", w.error().Text()));
}

}  // namespace quic
