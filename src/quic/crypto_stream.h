// The crypto streams of one connection: per encryption level, received CRYPTO frames are
// reassembled (at most MaxCryptoStreamOffset bytes per level) and cut into complete TLS
// handshake messages; bytes that TLS writes are buffered and handed to the packer as CRYPTO
// frames. The post-handshake stream (1-RTT) turns every write at once into CRYPTO frames of
// at most MaxPostHandshakeCryptoFrameSize bytes queued on the framer. The manager routes each
// received frame to its level's stream and feeds the complete messages to the handshake
// driver, finishing a level when the driver says it is done.
//
// No locks: receiving runs on the session's task; the Initial and Handshake streams are
// written by the handshake driver only while that task is held inside HandleMessage (or before
// it starts sending), and the post-handshake stream empties itself within one Write.
#pragma once

#include <memory>
#include <optional>

#include "quic/control_frame_queue.h"
#include "quic/frame_sorter.h"
#include "quic/internal/wire/frames.h"

namespace quic {

class cryptoStream {
 public:
  virtual ~cryptoStream() = default;
  virtual Result<void> HandleCryptoFrame(const wire::CryptoFrame& f) = 0;
  // One complete handshake message (4-byte header included), or none yet.
  virtual std::optional<Bytes> GetCryptoData() = 0;
  virtual Result<void> Finish() = 0;
  virtual Result<size_t> Write(ByteView p) = 0;
  virtual bool HasData() const = 0;
  virtual std::shared_ptr<wire::CryptoFrame> PopCryptoFrame(ByteCount maxLen) = 0;
};

class cryptoStreamImpl : public cryptoStream {
 public:
  Result<void> HandleCryptoFrame(const wire::CryptoFrame& f) override;
  std::optional<Bytes> GetCryptoData() override;
  Result<void> Finish() override;
  Result<size_t> Write(ByteView p) override;
  bool HasData() const override { return writePos_ < writeBuf_.size(); }
  std::shared_ptr<wire::CryptoFrame> PopCryptoFrame(ByteCount maxLen) override;

 private:
  frameSorter queue_;
  Bytes msgBuf_;
  size_t msgPos_ = 0;  // bytes at the front of msgBuf_ already handed out
  ByteCount highestOffset_ = 0;
  bool finished_ = false;
  ByteCount writeOffset_ = 0;
  Bytes writeBuf_;
  size_t writePos_ = 0;  // bytes at the front of writeBuf_ already framed
};

std::unique_ptr<cryptoStreamImpl> newCryptoStream();

// The 1-RTT crypto stream: writes leave at once as control frames.
class postHandshakeCryptoStream : public cryptoStream {
 public:
  postHandshakeCryptoStream(std::unique_ptr<cryptoStream> inner, controlFrameQueue* framer)
      : inner_(std::move(inner)), framer_(framer) {}
  Result<void> HandleCryptoFrame(const wire::CryptoFrame& f) override {
    return inner_->HandleCryptoFrame(f);
  }
  std::optional<Bytes> GetCryptoData() override { return inner_->GetCryptoData(); }
  Result<void> Finish() override { return inner_->Finish(); }
  Result<size_t> Write(ByteView p) override;
  bool HasData() const override { return inner_->HasData(); }
  std::shared_ptr<wire::CryptoFrame> PopCryptoFrame(ByteCount maxLen) override {
    return inner_->PopCryptoFrame(maxLen);
  }

 private:
  std::unique_ptr<cryptoStream> inner_;
  controlFrameQueue* framer_;
};

// What the manager needs of the handshake driver.
class cryptoMessageHandler {
 public:
  virtual ~cryptoMessageHandler() = default;
  // True when the message ends reception at `level`.
  virtual bool HandleMessage(ByteView msg, protocol::EncryptionLevel level) = 0;
};

class cryptoStreamManager {
 public:
  cryptoStreamManager(cryptoMessageHandler* handler, cryptoStream* initial,
                      cryptoStream* handshake, cryptoStream* oneRTT)
      : cryptoHandler_(handler),
        initialStream_(initial),
        handshakeStream_(handshake),
        oneRTTStream_(oneRTT) {}
  // True when the level was finished by this frame's messages.
  Result<bool> HandleCryptoFrame(const wire::CryptoFrame& f, protocol::EncryptionLevel level);

 private:
  cryptoMessageHandler* cryptoHandler_;
  cryptoStream* initialStream_;
  cryptoStream* handshakeStream_;
  cryptoStream* oneRTTStream_;
};

}  // namespace quic
