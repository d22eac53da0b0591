#include "quic/crypto_stream.h"

#include <fmt/format.h>

namespace quic {

using protocol::MaxCryptoStreamOffset;

std::unique_ptr<cryptoStreamImpl> newCryptoStream() { return std::make_unique<cryptoStreamImpl>(); }

Result<void> cryptoStreamImpl::HandleCryptoFrame(const wire::CryptoFrame& f) {
  ByteCount end = f.Offset + f.Data.size();
  if (end < f.Offset || end > MaxCryptoStreamOffset) {
    return Fail(qerr::Error(qerr::CryptoBufferExceeded,
                            fmt::format("received invalid offset {} on crypto stream, maximum allowed {}",
                                        end, MaxCryptoStreamOffset)));
  }
  if (finished_) {
    if (end > highestOffset_) {
      return Fail(qerr::Error(qerr::ProtocolViolation,
                              "received crypto data after change of encryption level"));
    }
    return {};  // a retransmission of what we already have
  }
  highestOffset_ = std::max(highestOffset_, end);
  // The frame's bytes live only as long as the frame: the sorter keeps a copy of them.
  auto copy = std::make_shared<const Bytes>(f.Data);
  if (auto r = queue_.Push(ByteView(*copy), f.Offset, [copy] {}); !r) return r;
  for (;;) {
    auto [off, e] = queue_.Pop();
    if (!e) break;
    if (msgPos_ > 0 && msgPos_ == msgBuf_.size()) {
      msgBuf_.clear();
      msgPos_ = 0;
    }
    platform::Append(msgBuf_, e->Data);
    if (e->DoneCb) e->DoneCb();
  }
  return {};
}

std::optional<Bytes> cryptoStreamImpl::GetCryptoData() {
  size_t avail = msgBuf_.size() - msgPos_;
  if (avail < 4) return std::nullopt;
  const uint8_t* p = msgBuf_.data() + msgPos_;
  size_t msgLen = 4 + (size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3]);
  if (avail < msgLen) return std::nullopt;
  Bytes msg(p, p + msgLen);
  msgPos_ += msgLen;
  if (msgPos_ == msgBuf_.size()) {
    msgBuf_.clear();
    msgPos_ = 0;
  }
  return msg;
}

Result<void> cryptoStreamImpl::Finish() {
  if (queue_.HasMoreData()) {
    return Fail("encryption level changed, but crypto stream has more data to read");
  }
  finished_ = true;
  return {};
}

Result<size_t> cryptoStreamImpl::Write(ByteView p) {
  if (writePos_ == writeBuf_.size()) {
    writeBuf_.clear();
    writePos_ = 0;
  }
  platform::Append(writeBuf_, p);
  return p.size();
}

std::shared_ptr<wire::CryptoFrame> cryptoStreamImpl::PopCryptoFrame(ByteCount maxLen) {
  auto f = std::make_shared<wire::CryptoFrame>();
  f->Offset = writeOffset_;
  ByteCount n = std::min<ByteCount>(f->MaxDataLen(maxLen), writeBuf_.size() - writePos_);
  f->Data.assign(writeBuf_.begin() + writePos_, writeBuf_.begin() + writePos_ + n);
  writePos_ += n;
  writeOffset_ += n;
  return f;
}

Result<size_t> postHandshakeCryptoStream::Write(ByteView p) {
  auto n = inner_->Write(p);
  if (!n) return n;
  while (inner_->HasData()) {
    framer_->QueueControlFrame(inner_->PopCryptoFrame(protocol::MaxPostHandshakeCryptoFrameSize));
  }
  return n;
}

Result<bool> cryptoStreamManager::HandleCryptoFrame(const wire::CryptoFrame& f,
                                                    protocol::EncryptionLevel level) {
  cryptoStream* str;
  switch (level) {
    case protocol::EncryptionInitial: str = initialStream_; break;
    case protocol::EncryptionHandshake: str = handshakeStream_; break;
    case protocol::Encryption1RTT: str = oneRTTStream_; break;
    default:
      return Fail(fmt::format("received CRYPTO frame with unexpected encryption level: {}",
                              protocol::String(level)));
  }
  if (auto r = str->HandleCryptoFrame(f); !r) return Fail(r.error());
  for (;;) {
    auto msg = str->GetCryptoData();
    if (!msg) return false;
    if (cryptoHandler_->HandleMessage(*msg, level)) {
      if (auto r = str->Finish(); !r) return Fail(r.error());
      return true;
    }
  }
}

}  // namespace quic
