#include "p2p/pnet/protector.h"

#include <algorithm>
#include <optional>

#include "platform/concurrency/buffer_pool.h"
#include "platform/crypto/random.h"

namespace p2p::pnet {

namespace cc = platform::concurrency;
using core::transport::Deadline;
using platform::concurrency::Task;
using core::transport::RawConn;
using core::transport::RawConnPtr;
using platform::ByteView;
using platform::Result;

namespace {

// The multistream-select header every connection carries first: its length (19) as a
// varint, then the line.
constexpr std::string_view kFirstBytes = "\x13/multistream/1.0.0\n";

class PSKConn final : public RawConn {
 public:
  PSKConn(RawConnPtr inner, const PSK& key) : inner_(std::move(inner)), key_(key) {}
  ~PSKConn() override { (void)inner_->Close(); }

  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    if (failure_) co_return platform::Err(*failure_);
    if (!reader_) {
      auto start = StartReading();
      if (auto r = co_await std::move(start); !r) {
        // A connection whose start failed is of no further use.
        failure_ = r.error();
        reader_.reset();
        (void)inner_->Close();
        co_return std::unexpected(r.error());
      }
    }
    if (out.empty()) co_return size_t{0};
    // The checked first bytes go out before anything new is read.
    if (pendingAt_ < pending_.size()) {
      size_t n = std::min(out.size(), pending_.size() - pendingAt_);
      std::copy_n(pending_.begin() + pendingAt_, n, out.begin());
      pendingAt_ += n;
      co_return n;
    }
    auto read = inner_->AsyncRead(out);
    auto n = co_await std::move(read);
    if (!n) co_return n;
    reader_->XORKeyStream(out.first(*n), out.first(*n));
    co_return n;
  }

  Task<Result<size_t>> AsyncWrite(ByteView data) override {
    auto& pool = cc::BufferPool::Shared();
    size_t head = writer_ ? 0 : XSalsa20Stream::kNonceSize;
    platform::Bytes buf = pool.Get(head + data.size());
    if (!writer_) {
      std::array<uint8_t, XSalsa20Stream::kNonceSize> nonce{};
      platform::crypto::RandomFill(nonce);
      std::copy(nonce.begin(), nonce.end(), buf.begin());
      writer_.emplace(key_, nonce);
    }
    writer_->XORKeyStream(std::span(buf.data() + head, data.size()), data);
    auto write = inner_->AsyncWrite(ByteView(buf.data(), buf.size()));
    auto w = co_await std::move(write);
    pool.Put(std::move(buf));
    if (!w) co_return std::unexpected(w.error());
    co_return data.size();
  }

  Result<void> Close() override { return inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Deadline ReadDeadline() const override { return inner_->ReadDeadline(); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return inner_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return inner_->RemoteMultiaddr(); }

 private:
  // Reads exactly out.size() bytes of the raw connection.
  Task<Result<void>> ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      auto read = inner_->AsyncRead(out.subspan(got));
      auto n = co_await std::move(read);
      if (!n) co_return std::unexpected(n.error());
      got += *n;
    }
    co_return Result<void>{};
  }

  // Reads the peer's nonce and checks the first bytes it protects.
  Task<Result<void>> StartReading() {
    std::array<uint8_t, XSalsa20Stream::kNonceSize> nonce{};
    auto rn = ReadFull(nonce);
    if (auto r = co_await std::move(rn); !r) co_return platform::Err(ErrShortNonce());
    reader_.emplace(key_, nonce);
    pending_.resize(kFirstBytes.size());
    // Each piece is checked as it comes: a peer with another key, or none, may have sent
    // fewer bytes than the header and be waiting for our answer, so waiting for the whole
    // header would hold both ends until a time-out.
    for (size_t got = 0; got < pending_.size();) {
      auto read = inner_->AsyncRead(std::span(pending_).subspan(got));
      auto n = co_await std::move(read);
      if (!n) {
        co_return platform::Err(core::pnet::NewError("could not read the first protected bytes: " + n.error().Text()));
      }
      auto fresh = std::span(pending_).subspan(got, *n);
      reader_->XORKeyStream(fresh, fresh);
      if (!std::equal(fresh.begin(), fresh.end(), kFirstBytes.begin() + long(got))) co_return platform::Err(ErrWrongKey());
      got += *n;
    }
    co_return Result<void>{};
  }

  RawConnPtr inner_;
  const PSK key_;
  // Touched only by the one reader.
  std::optional<platform::Error> failure_;
  std::optional<XSalsa20Stream> reader_;
  platform::Bytes pending_;
  size_t pendingAt_ = 0;
  // Touched only by the one writer.
  std::optional<XSalsa20Stream> writer_;
};

}  // namespace

const platform::Error& ErrWrongKey() {
  static const auto* e = new platform::Error(core::pnet::NewError(
      "the peer's data does not decrypt to a protocol header: it holds another swarm key"));
  return *e;
}

const platform::Error& ErrShortNonce() {
  static const auto* e = new platform::Error(core::pnet::NewError("could not read full nonce"));
  return *e;
}

Result<std::shared_ptr<PSKProtector>> PSKProtector::FromSwarmKey(ByteView file) {
  auto key = DecodeV1PSK(file);
  if (!key) return std::unexpected(key.error());
  return std::make_shared<PSKProtector>(*key);
}

Result<RawConnPtr> PSKProtector::Protect(RawConnPtr conn) {
  if (!conn) return platform::Err(core::pnet::NewError("no connection to protect"));
  return std::make_shared<PSKConn>(std::move(conn), key_);
}

}  // namespace p2p::pnet
