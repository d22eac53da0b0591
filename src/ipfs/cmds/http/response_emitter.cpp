#include "ipfs/cmds/http/response_emitter.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/error.h"
#include "ipfs/cmds/http/logger.h"
#include "ipfs/cmds/response.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/os/memory.h"

namespace ipfs::cmds::http {

namespace phttp = platform::http;

const char* const AllowedExposedHeaders = "X-Stream-Output, X-Chunked-Output, X-Content-Length";

std::string MimeTypeOf(std::string_view encoding) {
  if (encoding == "json") return "application/json";
  if (encoding == "xml") return "application/xml";
  if (encoding == "text") return "text/plain";
  if (encoding == "protobuf") return "application/protobuf";
  return "";
}

// The encoders' byte sink: the reply body.
class ResponseEmitter::ReplyWriter final : public Writer {
 public:
  explicit ReplyWriter(phttp::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::string_view data) override { return w_.Write(data); }

 private:
  phttp::ResponseWriter& w_;
};

ResponseEmitter::ResponseEmitter(phttp::ResponseWriter& w, std::string method, const Request& req,
                                 BodyEOFSignal body_eof)
    : w_(w), out_(std::make_unique<ReplyWriter>(w)), req_(req), bodyEOF_(std::move(body_eof)),
      method_(std::move(method)) {}

ResponseEmitter::~ResponseEmitter() = default;

Result<std::unique_ptr<ResponseEmitter>> NewResponseEmitter(phttp::ResponseWriter& w,
                                                            std::string method,
                                                            const Request& req,
                                                            BodyEOFSignal body_eof) {
  std::unique_ptr<ResponseEmitter> re(new ResponseEmitter(w, std::move(method), req, std::move(body_eof)));
  auto enc = GetEncoder(req, *re->out_, "json");
  if (!enc) return std::unexpected(enc.error());
  re->encType_ = enc->name;
  re->enc_ = std::move(enc->encoder);
  return re;
}

namespace {

bool IsErrorValue(const Value& v) { return v.Is<cmds::Error>() || v.Is<platform::Error>(); }

platform::Error AsError(const Value& v) {
  if (const auto* e = v.As<cmds::Error>()) return e->ToError();
  return *v.As<platform::Error>();
}

}  // namespace

void ResponseEmitter::PreambleLocked(const Value& first) {
  if (head_) return;
  head_ = true;
  phttp::Headers& h = w_.Header();
  h.Set("Access-Control-Allow-Headers", AllowedExposedHeaders);
  h.Set("Access-Control-Expose-Headers", AllowedExposedHeaders);
  h.Set("Trailer", "X-Stream-Error");
  // A body the command never read to its end cannot be left on the connection for the next
  // request.
  if (bodyEOF_ && !bodyEOF_->load()) h.Set("Connection", "close");

  if (const auto* rec = first.As<cmds::Error>()) {
    SendErrLocked(*rec);
    return;
  }
  std::string mime = MimeTypeOf(encType_);
  if (mime.empty()) mime = "text/plain";
  if (first.Is<ByteStream>()) {
    h.Set("X-Stream-Output", "1");
    h.Set("Content-Type", "text/plain");
  } else if (first.Is<Single>()) {
    h.Set("Content-Type", mime);
  } else {
    h.Set("X-Chunked-Output", "1");
    h.Set("Content-Type", mime);
  }
  w_.WriteHeader(200);
}

void ResponseEmitter::SendErrLocked(const cmds::Error& err) {
  EncodingType name = encType_;
  auto it = Encoders().find(name);
  if (it == Encoders().end()) {
    name = std::string(JSON);
    it = Encoders().find(name);
  }
  w_.Header().Set("Content-Type", MimeTypeOf(name));
  w_.WriteHeader(err.Code == ErrorType::ErrClient ? 400 : 500);
  auto enc = it->second(req_, *out_);
  if (auto r = enc->Encode(Value(err)); !r) {
    Log().Errorf("error sending error value after non-200 response{}", r.error().Text());
  }
  closed_ = true;
}

Result<void> ResponseEmitter::Emit(Value v) {
  if (const auto* ch = v.As<ValueStream>()) return EmitChan(*this, *ch);
  std::lock_guard l(l_);
  PreambleLocked(v);
  if (closed_) return std::unexpected(ErrClosedEmitter());
  if (method_ == "HEAD") return {};
  if (v.IsNull()) return {};
  bool single = false;
  if (const auto* s = v.As<Single>()) {
    Value inner = s->value;
    v = std::move(inner);
    single = true;
  }
  Result<void> r;
  if (IsErrorValue(v)) {
    r = CloseWithErrorLocked(AsError(v));
  } else if (const auto* bs = v.As<ByteStream>()) {
    r = *bs ? FlushCopyLocked(**bs) : Result<void>{};
  } else if (!v.IsNull()) {
    r = enc_->Encode(v);
  }
  if (single && r && !closed_) r = CloseWithErrorLocked(std::nullopt);
  (void)w_.Flush();
  return r;
}

void ResponseEmitter::SetLength(uint64_t length) {
  std::lock_guard l(l_);
  w_.Header().Set("X-Content-Length", std::to_string(length));
}

Result<void> ResponseEmitter::CloseWithError(std::optional<platform::Error> err) {
  std::lock_guard l(l_);
  return CloseWithErrorLocked(std::move(err));
}

Result<void> ResponseEmitter::CloseWithErrorLocked(std::optional<platform::Error> err) {
  if (closed_) return std::unexpected(ErrClosingClosedEmitter());
  if (err && IsEOF(*err)) err.reset();
  if (!head_) {
    PreambleLocked(err ? Value(cmds::Error::From(*err)) : Value());
  } else if (err) {
    // Announced in the head's "Trailer", so it travels after the body.
    w_.Header().Set("X-Stream-Error", cmds::Error::From(*err).Message);
  }
  closed_ = true;
  return {};
}

void ResponseEmitter::Flush() {
  std::lock_guard l(l_);
  PreambleLocked(Value());
  (void)w_.Flush();
}

namespace {

// Byte streams are copied in pieces of a file block's size: one write per block, and the file
// reader fills the piece straight from the store. The pool keeps a few such buffers for the
// next streams, and no more, so a burst of large answers leaves no memory behind.
constexpr size_t kCopyPiece = 256 * 1024;

platform::concurrency::BufferPool& CopyPool() {
  static platform::concurrency::BufferPool pool(4);
  return pool;
}

}  // namespace

Result<void> ResponseEmitter::FlushCopyLocked(phttp::BodyReader& r) {
  struct Lease {
    platform::Bytes b = CopyPool().Get(kCopyPiece);
    ~Lease() { CopyPool().Put(std::move(b)); }
  } lease;
  // A large stream leaves the blocks it read freed on the threads that read them; that memory
  // goes back to the system once the stream is over.
  struct Moved {
    uint64_t bytes = 0;
    ~Moved() { platform::os::ReleaseAfterWork(bytes); }
  } moved;
  char* buf = reinterpret_cast<char*>(lease.b.data());
  for (;;) {
    auto n = r.Read(buf, kCopyPiece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    moved.bytes += *n;
    if (auto wr = w_.Write(std::string_view(buf, *n)); !wr) return wr;
    // A short read is a source that had no more at hand and may now wait for it (a fetch from
    // the network, a producer that writes a line at a time): what it gave goes out now. Full
    // pieces need no flush, the writer sends them as they come.
    if (*n < kCopyPiece) {
      if (auto f = w_.Flush(); !f) return f;
    }
  }
}

}  // namespace ipfs::cmds::http
