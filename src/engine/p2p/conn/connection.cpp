#include "engine/p2p/conn/connection.h"

#include <fmt/format.h>

#include <cfloat>
#include <cstring>

#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/packet.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/varint.h"
#include "platform/gotext/duration.h"

namespace engine::p2p::conn {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Error;
using platform::Result;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::Select;

namespace {
constexpr size_t kReadBufferSize = 1024;
constexpr size_t kWriteBufferSize = 65536;
constexpr auto kUpdateStats = std::chrono::seconds(2);

std::string ChHex(uint8_t ch) { return fmt::format("{:X}", ch); }

// Whether debug lines are written at all: the per-message ones carry the connection's text and
// the message in hex, which costs more than the message's own handling when nobody reads them.
bool DebugLines(const libs::log::LoggerPtr& l) { return l->Enabled(libs::log::kLevelDebug); }
}  // namespace

MConnConfig DefaultMConnConfig() { return MConnConfig{}; }

ChannelDescriptor ChannelDescriptor::FillDefaults() const {
  ChannelDescriptor d = *this;
  if (d.SendQueueCapacity == 0) d.SendQueueCapacity = defaultSendQueueCapacity;
  if (d.RecvBufferCapacity == 0) d.RecvBufferCapacity = defaultRecvBufferCapacity;
  if (d.RecvMessageCapacity == 0) d.RecvMessageCapacity = defaultRecvMessageCapacity;
  return d;
}

// ---- Channel ----

Channel::Channel(MConnection* conn, const ChannelDescriptor& desc, int maxPacketMsgPayloadSize)
    : conn_(conn),
      desc_(desc),
      sendQueue_(Chan<Bytes>::Make(static_cast<size_t>(desc.SendQueueCapacity))),
      maxPacketMsgPayloadSize_(maxPacketMsgPayloadSize) {
  recving_.reserve(static_cast<size_t>(desc.RecvBufferCapacity));
}

bool Channel::sendBytes(Bytes bytes) {
  bool ok = false;
  // A connection that stops meanwhile ends the wait at once.
  Select()
      .Send(sendQueue_, std::move(bytes), [&] { ok = true; })
      .Recv(conn_->quitSendRoutine_)
      .Timeout(defaultSendTimeout)
      .Run();
  if (ok) sendQueueSize_.fetch_add(1);
  return ok;
}

bool Channel::trySendBytes(Bytes bytes) {
  if (!sendQueue_.TrySend(std::move(bytes))) return false;
  sendQueueSize_.fetch_add(1);
  return true;
}

bool Channel::isSendPending() {
  if (!hasSending_) {
    auto r = sendQueue_.TryRecv();
    if (!r || !r->ok) return false;
    sending_ = std::move(r->value);
    sendingOff_ = 0;
    hasSending_ = true;
  }
  return true;
}

Result<size_t> Channel::writePacketMsgTo(Bytes& out) {
  PacketMsg p;
  p.ChannelID = desc_.ID;
  size_t left = sending_.size() - sendingOff_;
  size_t n = std::min(left, static_cast<size_t>(maxPacketMsgPayloadSize_));
  p.Bytes.assign(sending_.begin() + static_cast<std::ptrdiff_t>(sendingOff_),
                 sending_.begin() + static_cast<std::ptrdiff_t>(sendingOff_ + n));
  if (left <= static_cast<size_t>(maxPacketMsgPayloadSize_)) {
    p.EOF_ = 1;
    hasSending_ = false;
    sending_ = Bytes();
    sendingOff_ = 0;
    sendQueueSize_.fetch_sub(1);
  } else {
    sendingOff_ += n;
  }
  auto bz = Cdc().MarshalBinaryLengthPrefixed(p);
  if (!bz) return std::unexpected(bz.error());
  platform::Append(out, *bz);
  recentlySent_.fetch_add(static_cast<int64_t>(bz->size()));
  return bz->size();
}

void Channel::updateStats() {
  recentlySent_.store(static_cast<int64_t>(static_cast<double>(recentlySent_.load()) * 0.8));
}

Result<std::optional<ByteView>> Channel::recvPacketMsg(uint8_t eof, ByteView bytes) {
  if (recvDone_) {
    recving_.clear();  // keeps the storage for the next message
    recvDone_ = false;
  }
  size_t received = recving_.size() + bytes.size();
  if (static_cast<size_t>(desc_.RecvMessageCapacity) < received) {
    return Err("received message exceeds available capacity: " + std::to_string(desc_.RecvMessageCapacity) + " < " +
               std::to_string(received));
  }
  platform::Append(recving_, bytes);
  if (eof == 1) {
    recvDone_ = true;
    return std::optional<ByteView>(ByteView(recving_));
  }
  return std::optional<ByteView>();
}

// ---- MConnection ----

MConnection::MConnection(NetConnPtr conn, const std::vector<ChannelDescriptor>& chDescs, ReceiveCb onReceive,
                         ErrorCb onError, MConnConfig config)
    : BaseService(nullptr, "MConnection"),
      conn_(std::move(conn)),
      config_(config),
      onReceive_(std::move(onReceive)),
      onError_(std::move(onError)),
      sendMonitor_(std::chrono::milliseconds(100), std::chrono::seconds(1)),
      recvMonitor_(std::chrono::milliseconds(100), std::chrono::seconds(1)),
      send_(Chan<Empty>::Make(1)),
      pong_(Chan<Empty>::Make(1)),
      pongTimeoutCh_(Chan<bool>::Make(1)),
      created_(std::chrono::steady_clock::now()) {
  if (config_.PongTimeout >= config_.PingInterval) {
    throw platform::Panic("pongTimeout must be less than pingInterval (otherwise, next ping will reset pong timer)");
  }
  for (const auto& d : chDescs) {
    auto desc = d.FillDefaults();
    if (desc.Priority <= 0) throw platform::Panic("Channel default priority must be a positive integer");
    auto ch = std::make_unique<Channel>(this, desc, config_.MaxPacketMsgPayloadSize);
    channelsIdx_[desc.ID] = ch.get();
    channels_.push_back(std::move(ch));
  }
  rbuf_.resize(kReadBufferSize);
  wbuf_.reserve(kWriteBufferSize);
  pingBytes_ = *Cdc().MarshalBinaryLengthPrefixed(PacketPing{});
  pongBytes_ = *Cdc().MarshalBinaryLengthPrefixed(PacketPong{});
  PacketMsg largest;
  largest.ChannelID = 0x01;
  largest.EOF_ = 1;
  largest.Bytes.assign(static_cast<size_t>(config_.MaxPacketMsgPayloadSize), 0);
  maxPacketMsgSize_ = Cdc().MarshalBinaryLengthPrefixed(largest)->size() + 10;
}

MConnection::~MConnection() {
  stopServices();
  (void)conn_->Close();
  Join();
}

void MConnection::Join() {
  std::lock_guard<std::mutex> lock(joinMtx_);
  sendThread_.Join();
  recvThread_.Join();
}

void MConnection::SetLogger(libs::log::LoggerPtr logger) { BaseService::SetLogger(std::move(logger)); }

std::string MConnection::String() const { return "MConn{" + conn_->RemoteAddr() + "}"; }

Result<void> MConnection::OnStart() {
  flushTimer_ = std::make_unique<libs::timer::ThrottleTimer>("flush", config_.FlushThrottle);
  pingTimer_ = std::make_unique<platform::concurrency::Ticker>(config_.PingInterval);
  chStatsTimer_ = std::make_unique<platform::concurrency::Ticker>(kUpdateStats);
  pongTimeoutCh_ = Chan<bool>::Make(1);
  quitSendRoutine_ = Chan<Empty>::Make();
  doneSendRoutine_ = Chan<Empty>::Make();
  quitRecvRoutine_ = Chan<Empty>::Make();
  // The send thread may fail and report at once, and whoever is told may join this connection
  // before both handles below are stored: Join waits for them under the same lock.
  std::lock_guard<std::mutex> lock(joinMtx_);
  sendThread_ = platform::concurrency::Thread("mconn-send", [this] { sendRoutine(); });
  recvThread_ = platform::concurrency::Thread("mconn-recv", [this] { recvRoutine(); });
  return {};
}

bool MConnection::stopServices() {
  platform::concurrency::ScopedLock lock(stopMtx_);
  if (!quitSendRoutine_ || !quitRecvRoutine_) return false;  // never started
  bool closed = false;
  Select().Recv(quitSendRoutine_, [&] { closed = true; }).Recv(quitRecvRoutine_, [&] { closed = true; }).Default().Run();
  if (closed) return false;
  if (flushTimer_) flushTimer_->Stop();
  if (pingTimer_) pingTimer_->Stop();
  if (chStatsTimer_) chStatsTimer_->Stop();
  quitRecvRoutine_.Close();
  quitSendRoutine_.Close();
  return true;
}

void MConnection::OnStop() {
  if (stopServices()) (void)conn_->Close();
}

void MConnection::FlushStop() {
  if (!stopServices()) return;
  // The send thread ends; afterwards this thread owns the writer.
  doneSendRoutine_.Recv();
  while (!sendSomePacketMsgs()) {
  }
  flush();
  (void)conn_->Close();
}

void MConnection::stopForError(const Error& err) {
  (void)Stop();
  uint32_t expected = 0;
  if (errored_.compare_exchange_strong(expected, 1)) {
    if (onError_) onError_(err);
  }
}

Result<void> MConnection::bufWrite(ByteView bz) {
  if (wbuf_.size() + bz.size() > kWriteBufferSize && !wbuf_.empty()) {
    if (auto f = bufFlush(); !f) return f;
  }
  platform::Append(wbuf_, bz);
  if (wbuf_.size() >= kWriteBufferSize) return bufFlush();
  return {};
}

Result<void> MConnection::bufFlush() {
  if (wbuf_.empty()) return {};
  // A peer that takes no bytes for the pong time-out fails the write.
  (void)conn_->SetWriteDeadline(Clock::now() + config_.PongTimeout);
  auto w = conn_->Write(wbuf_);
  wbuf_.clear();
  return w;
}

void MConnection::flush() {
  if (DebugLines(log())) log()->Debug("Flush", {"conn", String()});
  if (auto f = bufFlush(); !f) log()->Error("MConnection flush failed", {"err", f.error()});
}

bool MConnection::Send(uint8_t chID, Bytes msg) {
  if (!IsRunning()) return false;
  if (DebugLines(log())) {
    log()->Debug("Send", {"channel", chID, "conn", String(), "msgBytes", platform::encoding::HexEncodeUpper(msg)});
  }
  auto it = channelsIdx_.find(chID);
  if (it == channelsIdx_.end()) {
    log()->Error("Cannot send bytes, unknown channel " + ChHex(chID));
    return false;
  }
  bool ok = it->second->sendBytes(std::move(msg));
  if (ok) {
    send_.TrySend(Empty{});
  } else {
    if (DebugLines(log())) log()->Debug("Send failed", {"channel", chID, "conn", String()});
  }
  return ok;
}

bool MConnection::TrySend(uint8_t chID, Bytes msg) {
  if (!IsRunning()) return false;
  if (DebugLines(log())) {
    log()->Debug("TrySend", {"channel", chID, "conn", String(), "msgBytes", platform::encoding::HexEncodeUpper(msg)});
  }
  auto it = channelsIdx_.find(chID);
  if (it == channelsIdx_.end()) {
    log()->Error("Cannot send bytes, unknown channel " + ChHex(chID));
    return false;
  }
  bool ok = it->second->trySendBytes(std::move(msg));
  if (ok) send_.TrySend(Empty{});
  return ok;
}

bool MConnection::CanSend(uint8_t chID) const {
  if (!IsRunning()) return false;
  auto it = channelsIdx_.find(chID);
  if (it == channelsIdx_.end()) {
    log()->Error("Unknown channel " + ChHex(chID));
    return false;
  }
  return it->second->canSend();
}

ConnectionStatus MConnection::Status() const {
  ConnectionStatus s;
  s.Duration = std::chrono::steady_clock::now() - created_;
  s.SendMonitor = const_cast<libs::flowrate::Monitor&>(sendMonitor_).GetStatus();
  s.RecvMonitor = const_cast<libs::flowrate::Monitor&>(recvMonitor_).GetStatus();
  for (const auto& ch : channels_) {
    s.Channels.push_back(ChannelStatus{ch->Desc().ID, ch->Desc().SendQueueCapacity, ch->sendQueueSize(),
                                       ch->Desc().Priority, ch->recentlySent()});
  }
  return s;
}

void MConnection::sendRoutine() {
  std::optional<platform::concurrency::Timer> pongTimer;
  try {
    for (;;) {
      std::optional<Error> err;
      bool quit = false;
      Chan<platform::concurrency::WallTime> pongC = pongTimer ? pongTimer->C() : Chan<platform::concurrency::WallTime>();
      Select()
          .Recv(flushTimer_->Ch, [&] { flush(); })
          .Recv(chStatsTimer_->C(), [&] {
            for (auto& ch : channels_) ch->updateStats();
          })
          .Recv(pingTimer_->C(), [&] {
            log()->Debug("Send Ping");
            if (auto w = bufWrite(pingBytes_); !w) {
              log()->Error("Failed to send PacketPing", {"err", w.error()});
              err = w.error();
              return;
            }
            sendMonitor_.Update(static_cast<int64_t>(pingBytes_.size()));
            log()->Debug("Starting pong timer", {"dur", platform::gotext::FormatDuration(
                                                            std::chrono::nanoseconds(config_.PongTimeout).count())});
            pongTimer.emplace(config_.PongTimeout);
            flush();
          })
          .Recv(pongC, [&] {
            log()->Debug("Pong timeout");
            err = Error("pong timeout");
          })
          .Recv(pongTimeoutCh_, [&](bool timeout, bool ok) {
            if (!ok) return;
            if (timeout) {
              log()->Debug("Pong timeout");
              err = Error("pong timeout");
            } else if (pongTimer) {
              pongTimer->Stop();
              pongTimer.reset();
            }
          })
          .Recv(pong_, [&](Empty, bool ok) {
            if (!ok) return;
            log()->Debug("Send Pong");
            if (auto w = bufWrite(pongBytes_); !w) {
              log()->Error("Failed to send PacketPong", {"err", w.error()});
              err = w.error();
              return;
            }
            sendMonitor_.Update(static_cast<int64_t>(pongBytes_.size()));
            flush();
          })
          .Recv(quitSendRoutine_, [&] { quit = true; })
          .Recv(send_, [&] {
            bool eof = sendSomePacketMsgs();
            if (!eof) send_.TrySend(Empty{});
          })
          .Run();
      if (quit || !IsRunning()) break;
      if (err) {
        log()->Error("Connection failed @ sendRoutine", {"conn", String(), "err", *err});
        stopForError(*err);
        break;
      }
    }
  } catch (const std::exception& e) {
    log()->Error("MConnection panicked", {"err", std::string(e.what()), "stack", std::string("sendRoutine")});
    stopForError(Error(std::string("recovered from panic: ") + e.what()));
  }
  if (pongTimer) pongTimer->Stop();
  doneSendRoutine_.Close();
}

bool MConnection::sendSomePacketMsgs() {
  sendMonitor_.Limit(static_cast<int64_t>(maxPacketMsgSize_), config_.SendRate, true);
  for (int i = 0; i < numBatchPacketMsgs; ++i) {
    if (sendPacketMsg()) return true;
  }
  return false;
}

bool MConnection::sendPacketMsg() {
  float leastRatio = FLT_MAX;
  Channel* least = nullptr;
  for (auto& ch : channels_) {
    if (!ch->isSendPending()) continue;
    float ratio = static_cast<float>(ch->recentlySent()) / static_cast<float>(ch->Desc().Priority);
    if (ratio < leastRatio) {
      leastRatio = ratio;
      least = ch.get();
    }
  }
  if (!least) return true;
  Bytes packet;
  auto n = least->writePacketMsgTo(packet);
  Result<void> w = n ? bufWrite(packet) : Result<void>(std::unexpected(n.error()));
  if (!w) {
    log()->Error("Failed to write PacketMsg", {"err", w.error()});
    stopForError(w.error());
    return true;
  }
  sendMonitor_.Update(static_cast<int64_t>(*n));
  if (flushTimer_) flushTimer_->Set();
  return false;
}

// The buffered reader of the receive thread.
struct MConnection::RecvReader {
  MConnection& m;
  Result<void> ReadFull(uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (m.rpos_ == m.rend_) {
        auto r = m.conn_->Read(m.rbuf_.data(), m.rbuf_.size());
        if (!r) {
          if (got > 0 && r.error().Is(ErrEOF())) return Err(ErrUnexpectedEOF());
          return std::unexpected(r.error());
        }
        m.rpos_ = 0;
        m.rend_ = *r;
        continue;
      }
      size_t k = std::min(n - got, m.rend_ - m.rpos_);
      std::memcpy(buf + got, m.rbuf_.data() + m.rpos_, k);
      m.rpos_ += k;
      got += k;
    }
    return {};
  }
};

void MConnection::recvRoutine() {
  RecvReader reader{*this};
  auto quitClosed = [&] {
    bool closed = false;
    Select().Recv(quitRecvRoutine_, [&] { closed = true; }).Default().Run();
    return closed;
  };
  try {
    for (;;) {
      recvMonitor_.Limit(static_cast<int64_t>(maxPacketMsgSize_), config_.RecvRate, true);
      auto body = ReadLengthPrefixed(reader, maxPacketMsgSize_);
      PacketPtr packet;
      std::optional<Error> readErr;
      if (!body) {
        readErr = body.error();
      } else {
        recvMonitor_.Update(static_cast<int64_t>(body->size() + platform::encoding::UvarintSize(body->size())));
        if (auto d = Cdc().UnmarshalBinaryBare(*body, packet); !d) readErr = d.error();
      }
      if (readErr) {
        if (quitClosed()) break;
        if (IsRunning()) {
          if (readErr->Is(ErrEOF())) {
            log()->Info("Connection is closed @ recvRoutine (likely by the other side)", {"conn", String()});
          } else {
            log()->Error("Connection failed @ recvRoutine (reading byte)", {"conn", String(), "err", *readErr});
          }
          stopForError(*readErr);
        }
        break;
      }

      if (dynamic_cast<const PacketPing*>(packet.get())) {
        log()->Debug("Receive Ping");
        pong_.TrySend(Empty{});
      } else if (dynamic_cast<const PacketPong*>(packet.get())) {
        log()->Debug("Receive Pong");
        pongTimeoutCh_.TrySend(false);
      } else if (const auto* msg = dynamic_cast<const PacketMsg*>(packet.get())) {
        if (DebugLines(log())) log()->Debug("Read PacketMsg", {"conn", String(), "packet", msg->String()});
        auto it = channelsIdx_.find(msg->ChannelID);
        if (it == channelsIdx_.end()) {
          Error e("unknown channel " + ChHex(msg->ChannelID));
          log()->Error("Connection failed @ recvRoutine", {"conn", String(), "err", e});
          stopForError(e);
          break;
        }
        auto whole = it->second->recvPacketMsg(msg->EOF_, msg->Bytes);
        if (!whole) {
          if (IsRunning()) {
            log()->Error("Connection failed @ recvRoutine", {"conn", String(), "err", whole.error()});
            stopForError(whole.error());
          }
          break;
        }
        if (*whole) {
          if (DebugLines(log())) {
            log()->Debug("Received bytes",
                         {"chID", msg->ChannelID, "msgBytes", platform::encoding::HexEncodeUpper(**whole)});
          }
          onReceive_(msg->ChannelID, **whole);
        }
      } else {
        Error e("unknown message type " + std::string(packet ? typeid(*packet).name() : "<nil>"));
        log()->Error("Connection failed @ recvRoutine", {"conn", String(), "err", e});
        stopForError(e);
        break;
      }
    }
  } catch (const std::exception& e) {
    log()->Error("MConnection panicked", {"err", std::string(e.what()), "stack", std::string("recvRoutine")});
    stopForError(Error(std::string("recovered from panic: ") + e.what()));
  }
  // Drain the pong queue so nothing waits on it.
  pong_.TryRecv();
}

}  // namespace engine::p2p::conn
