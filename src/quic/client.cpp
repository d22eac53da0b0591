#include "quic/client.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "platform/concurrency/executor.h"
#include "platform/net/hostport.h"

namespace quic {

using namespace protocol;  // NOLINT
using platform::concurrency::ExecutorPool;
using platform::concurrency::Select;

namespace {
std::string versionsString(const std::vector<VersionNumber>& vs) {
  std::string s = "[";
  for (size_t i = 0; i < vs.size(); i++) s += (i ? " " : "") + VersionString(vs[i]);
  return s + "]";
}
}  // namespace

Task<Result<std::shared_ptr<Session>>> AsyncDialContext(Context ctx, std::shared_ptr<packetConn> pconn,
                                                        Addr remoteAddr, std::string host,
                                                        handshake::TLSConfig tlsConf,
                                                        std::optional<Config> config) {
  auto conf = std::make_shared<Config>(populateClientConfig(config ? &*config : nullptr, false));
  auto m = getMultiplexer().AddConn(pconn, conf->ConnectionIDLength, conf->StatelessResetKey);
  if (!m) co_return Fail(m.error());
  if (tlsConf.ServerName.empty()) {
    if (host.find(':') == std::string::npos) {
      tlsConf.ServerName = host;
    } else {
      auto hp = platform::net::SplitHostPort(host);
      if (!hp) co_return Fail(hp.error().Text());
      tlsConf.ServerName = hp->first;
    }
  }
  if (auto r = validateConfigVersions(*conf); !r) co_return Fail(r.error());
  std::shared_ptr<client> c(new client());
  c->tlsConf_ = std::move(tlsConf);
  c->config_ = conf;
  c->srcConnID_ = GenerateConnectionID(static_cast<size_t>(conf->ConnectionIDLength));
  c->destConnID_ = GenerateConnectionIDForInitial();
  c->conn_ = std::make_shared<conn>(pconn, remoteAddr);
  c->version_ = conf->Versions.front();
  c->logger_ = utils::DefaultLogger()->WithPrefix("client");
  c->packetHandlers_ = *m;
  if (auto r = co_await c->dial(ctx); !r) co_return Fail(r.error());
  co_return std::static_pointer_cast<Session>(c->currentSession());
}

Result<std::shared_ptr<Session>> DialContext(const Context& ctx, std::shared_ptr<packetConn> pconn,
                                             const Addr& remoteAddr, const std::string& host,
                                             const handshake::TLSConfig* tlsConf,
                                             const Config* config) {
  if (!tlsConf) return Fail("quic: tls.Config not set");
  std::optional<Config> conf;
  if (config) conf = *config;
  return platform::concurrency::BlockOn(
      AsyncDialContext(ctx, std::move(pconn), remoteAddr, host, *tlsConf, std::move(conf)));
}

std::shared_ptr<quicSession> client::currentSession() {
  std::lock_guard l(mutex_);
  return session_;
}

Task<Result<void>> client::dial(const Context& ctx) {
  for (;;) {
    logger_->Infof(fmt::format(
        "Starting new connection to {} ({} -> {}), source connection ID {}, destination connection ID {}, version {}",
        tlsConf_.ServerName, addrString(conn_->LocalAddr()), addrString(conn_->RemoteAddr()), srcConnID_.String(),
        destConnID_.String(), VersionString(version_)));
    createNewTLSSession();
    auto r = co_await establishSecureConnection(ctx);
    if (!r && r.error() == errCloseForRecreating()) continue;
    co_return r;
  }
}

void client::createNewTLSSession() {
  {
    std::lock_guard l(mutex_);
    session_ = newClientSession(conn_, packetHandlers_, destConnID_, srcConnID_, config_, tlsConf_,
                                initialPacketNumber_, initialVersion_, logger_, version_);
  }
  packetHandlers_->Add(srcConnID_, shared_from_this());
}

Task<Result<void>> client::establishSecureConnection(const Context& ctx) {
  auto s = currentSession();
  s->run();
  enum { kCtx, kEnded, kDone } what = kDone;
  Select sel;
  sel.Done(ctx, [&] { what = kCtx; });
  sel.Done(s->Context(), [&] { what = kEnded; });
  sel.Done(s->HandshakeComplete(), [&] { what = kDone; });
  co_await platform::concurrency::AsyncRun(sel);
  switch (what) {
    case kCtx: {
      // Closing waits for the session's loop, which a network thread must not do.
      boost::asio::post(ExecutorPool::Blocking().Executor(), [s] { (void)s->Close(); });
      co_return Fail(Error(ctx.Err()->Text()));
    }
    case kEnded: {
      auto e = s->runError();
      co_return Fail(e ? *e : Error("session closed"));
    }
    case kDone: break;
  }
  co_return Result<void>{};
}

void client::handlePacket(receivedPacket p) {
  const ByteView d = p.data;
  if (d.size() >= 5 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0) {
    // Closing or recreating the session waits for its run loop: not on the map's read loop.
    boost::asio::post(ExecutorPool::Blocking().Executor(),
                      [self = shared_from_this(), p] { self->handleVersionNegotiationPacket(p); });
    return;
  }
  versionNegotiated_ = true;
  if (auto s = currentSession()) {
    s->handlePacket(p);
  } else if (p.buffer) {
    p.buffer->Drop();
  }
}

void client::handleVersionNegotiationPacket(receivedPacket p) {
  std::unique_lock l(mutex_);
  auto release = [&] {
    if (p.buffer) {
      p.buffer->Drop();
    }
  };
  auto parsed = wire::ParsePacket(p.data, 0);
  release();
  if (!parsed) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Error parsing Version Negotiation packet: {}", parsed.error().Text()));
    return;
  }
  if (receivedVersionNegotiationPacket_ || versionNegotiated_.load()) {
    logger_->Debugf("Received a delayed Version Negotiation packet.");
    return;
  }
  const auto& offered = parsed->hdr.SupportedVersions;
  for (auto v : offered)
    if (v == version_) return;
  logger_->Infof(fmt::format("Received a Version Negotiation packet. Supported Versions: {}",
                             versionsString(offered)));
  auto [newVersion, ok] = ChooseSupportedVersion(config_->Versions, offered);
  if (!ok) {
    auto s = session_;
    l.unlock();
    s->destroy(Error(fmt::format("No compatible QUIC version found. We support {}, server offered {}",
                                 versionsString(config_->Versions), versionsString(offered))));
    logger_->Debugf("No compatible QUIC version found.");
    return;
  }
  receivedVersionNegotiationPacket_ = true;
  initialVersion_ = version_;
  version_ = newVersion;
  logger_->Infof(fmt::format("Switching to QUIC version {}. New connection ID: {}",
                             VersionString(newVersion), destConnID_.String()));
  initialPacketNumber_ = session_->closeForRecreating();
}

Result<void> client::Close() {
  auto s = currentSession();
  if (!s) return {};
  return s->Close();
}

void client::destroy(const Error& err) {
  if (auto s = currentSession()) s->destroy(err);
}

VersionNumber client::GetVersion() {
  std::lock_guard l(mutex_);
  return version_;
}

}  // namespace quic
