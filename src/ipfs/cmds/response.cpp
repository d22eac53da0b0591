#include "ipfs/cmds/response.h"

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/select.h"

namespace ipfs::cmds {

namespace cc = platform::concurrency;

Result<void> EmitOnce(ResponseEmitter& re, Value v) { return re.Emit(Single{std::move(v)}); }

Result<void> EmitChan(ResponseEmitter& re, const ValueStream& ch) {
  for (;;) {
    auto [v, ok] = ch.Recv();
    if (!ok) return {};
    if (auto r = re.Emit(std::move(v)); !r) return r;
  }
}

Result<void> Copy(ResponseEmitter& re, Response& res) {
  re.SetLength(res.Length());
  for (;;) {
    auto v = res.Next();
    if (!v) {
      if (IsEOF(v.error())) return re.Close();
      return re.CloseWithError(v.error());
    }
    if (auto r = re.Emit(std::move(*v)); !r) return r;
  }
}

namespace {

class ChanResponse final : public ResponseEmitter, public Response {
 public:
  explicit ChanResponse(std::shared_ptr<cmds::Request> req)
      : req_(std::move(req)),
        ch_(ValueStream::Make(0)),
        close_ch_(cc::Chan<cc::Empty>::Make(0)),
        wait_len_(cc::Chan<cc::Empty>::Make(0)) {}

  // Emitting side.
  Result<void> Emit(Value v) override {
    if (const auto* stream = v.As<ValueStream>()) return EmitChan(*this, *stream);
    cc::ScopedLock lock(wl_);
    SettleLengthLocked();
    if (closed_) return std::unexpected(ErrClosedEmitter());
    const bool single = v.Is<Single>();
    bool sent = false;
    cc::Select().Send(ch_, std::move(v), [&] { sent = true; }).Done(req_->Context).Run();
    if (!sent) return std::unexpected(*req_->Context.Err());
    if (single) CloseLocked(std::nullopt);
    return {};
  }
  void SetLength(uint64_t length) override {
    cc::ScopedLock lock(wl_);
    if (len_settled_) return;
    length_ = length;
  }
  Result<void> CloseWithError(std::optional<platform::Error> err) override {
    cc::ScopedLock lock(wl_);
    if (closed_) return std::unexpected(ErrClosingClosedEmitter());
    CloseLocked(std::move(err));
    return {};
  }

  // Consumer side.
  Result<Value> Next() override {
    Result<Value> out = std::unexpected(ErrEOF());
    bool got = false, ok = false;
    Value v;
    cc::Select()
        .Recv(ch_, [&](Value x, bool k) { got = true; ok = k; v = std::move(x); })
        .Done(req_->Context)
        .Run();
    if (!got) return std::unexpected(*req_->Context.Err());
    if (!ok) return std::unexpected(end_error_);  // published before the channel closed
    if (const auto* s = v.As<Single>()) return s->value;
    return v;
  }
  uint64_t Length() override {
    wait_len_.Recv();  // closed once the length is settled
    return length_;
  }
  std::optional<cmds::Error> Error() override {
    if (!close_ch_.TryRecv()) return std::nullopt;
    if (IsEOF(end_error_)) return std::nullopt;
    return cmds::Error::From(end_error_);
  }
  const cmds::Request& Request() const override { return *req_; }

 private:
  void SettleLengthLocked() REQUIRES(wl_) {
    if (len_settled_) return;
    len_settled_ = true;
    wait_len_.Close();
  }
  void CloseLocked(std::optional<platform::Error> err) REQUIRES(wl_) {
    closed_ = true;
    end_error_ = err ? std::move(*err) : ErrEOF();
    ch_.Close();
    SettleLengthLocked();
    close_ch_.Close();
  }

  std::shared_ptr<cmds::Request> req_;
  ValueStream ch_;
  cc::Mutex wl_;
  bool closed_ GUARDED_BY(wl_) = false;
  cc::Chan<cc::Empty> close_ch_;
  // Written once before ch_ and close_ch_ close; read by the consumer after seeing either.
  platform::Error end_error_{"EOF"};
  cc::Chan<cc::Empty> wait_len_;
  bool len_settled_ GUARDED_BY(wl_) = false;
  // Written under wl_ before wait_len_ closes; read after it closed.
  uint64_t length_ = 0;
};

}  // namespace

ChanPair NewChanResponsePair(std::shared_ptr<cmds::Request> req) {
  auto p = std::make_shared<ChanResponse>(std::move(req));
  return {p, p};
}

Result<void> MaybeError::UnmarshalJSON(std::string_view text) {
  cmds::Error e;
  if (e.UnmarshalJSON(text)) {
    error_ = std::move(e);
    is_error_ = true;
    return {};
  }
  auto v = type_.DecodeJSON(text);
  if (!v) return std::unexpected(v.error());
  value_ = std::move(*v);
  return {};
}

Result<Value> MaybeError::Get() const {
  if (is_error_) return std::unexpected(error_.ToError());
  return value_;
}

}  // namespace ipfs::cmds
