#include "p2p/security/secio/secio.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "p2p/core/crypto/ephemeral.h"
#include "p2p/core/network/network.h"
#include "p2p/security/secio/pb.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/net/errors.h"
#include "platform/net/message.h"
#include "p2p/core/transport/cancel_guard.h"

namespace p2p::security::secio {

namespace conc = platform::concurrency;
using core::transport::Deadline;
using core::transport::RawConnPtr;
using platform::Bytes;
using platform::ByteView;
using platform::Error;

const Error& ErrEcho() {
  static const auto* e = new Error("same keys and nonces. one side talking to self.");
  return *e;
}
const Error& ErrNoCommonAlgorithms() {
  static const auto* e = new Error("No algorithms in common!");
  return *e;
}
const Error& ErrBadSignature() {
  static const auto* e = new Error("Bad signature!");
  return *e;
}
const Error& ErrMACInvalid() {
  static const auto* e = new Error("message authentication failed");
  return *e;
}

namespace detail {
bool SeekCtr(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t pos) {
  // The counter block for byte `pos` is the initial one plus pos / 16, as a 128-bit
  // big-endian number; then pos % 16 bytes of that block's keystream are used up.
  uint8_t ctr[16];
  std::memcpy(ctr, iv, sizeof ctr);
  uint64_t add = pos / 16;
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned v = unsigned(ctr[i]) + unsigned(add & 0xff) + carry;
    ctr[i] = uint8_t(v);
    carry = v >> 8;
    add >>= 8;
  }
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, ctr) != 1) return false;
  if (const size_t skip = pos % 16; skip > 0) {
    uint8_t scratch[16] = {};
    int done = 0;
    return EVP_EncryptUpdate(ctx, scratch, &done, scratch, int(skip)) == 1;
  }
  return true;
}
}  // namespace detail

namespace {

constexpr size_t kNonceSize = 16;
// Handshake messages are small (a proposal carries a public key); this bounds them well above
// the largest key while keeping a hostile peer's proposal cheap.
constexpr size_t kMaxHandshakeMsg = 64 << 10;
// Most messages one batch takes (32 full-size messages fill a read-ahead buffer; a batch of
// small ones stops here and the rest go through one at a time).
constexpr size_t kBatchMsgsMax = 128;
// Pool threads that seal a long write beside the connection's thread. Each claims one message
// at a time, so one that starts late only takes fewer; with two, the connection's thread
// seals about a third of a write while the pool threads wake one after the other.
constexpr size_t kSealPoolThreads = 2;

std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// One direction's cipher and MAC state: AES-CTR runs on across messages, each message gets
// its own MAC. The MAC key is taken in once: the hash states after the key's inner and outer
// pads are kept, and each message's MAC starts from copies of them.
class DirectionKeys {
 public:
  // The cipher and hash states one thread works with. A second lane lets another thread seal
  // messages further on in the stream at the same time: CTR's keystream can be started at
  // any byte, and each message's MAC depends on that message alone.
  struct Lane {
    struct CipherFree {
      void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };
    struct MdFree {
      void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
    std::unique_ptr<EVP_MD_CTX, MdFree> inner, outer, work;
    bool sha512 = false;
    std::array<uint8_t, 16> iv{};  // the stream's initial counter block (set for a second lane)

    // Moves the keystream to byte `pos` of the stream.
    void Seek(uint64_t pos) {
      if (!detail::SeekCtr(cipher.get(), iv.data(), pos)) throw platform::Panic("secio: cipher failed");
    }

    size_t MacSize() const { return sha512 ? 64 : 32; }
    // Encrypts `n` bytes from `in` to `out` (which may be `in`) and writes the ciphertext's
    // MAC after them at `out + n`. One pass: each block is hashed while it is still in the
    // cache.
    void Seal(const uint8_t* in, uint8_t* out, size_t n) {
      MacBegin();
      for (size_t off = 0; off < n; off += kPassBlock) {
        const size_t len = std::min(kPassBlock, n - off);
        Apply(in + off, out + off, len);
        MacUpdate(out + off, len);
      }
      MacFinal(out + n);
    }
    // Small enough to stay in the first-level cache between the cipher and the hash.
    static constexpr size_t kPassBlock = 16 << 10;

    // CTR mode: the same operation encrypts and decrypts; `out` may be `in`.
    void Apply(const uint8_t* in, uint8_t* out, size_t n) {
      int done = 0;
      if (EVP_EncryptUpdate(cipher.get(), out, &done, in, int(n)) != 1) throw platform::Panic("secio: cipher failed");
    }
    // HMAC(K, m) = H((K ^ opad) || H((K ^ ipad) || m)), started from the kept pad states.
    void MacBegin() {
      if (EVP_MD_CTX_copy_ex(work.get(), inner.get()) != 1) throw platform::Panic("secio: MAC computation failed");
    }
    void MacUpdate(const uint8_t* data, size_t n) {
      if (EVP_DigestUpdate(work.get(), data, n) != 1) throw platform::Panic("secio: MAC computation failed");
    }
    // Checks the MAC of the `n` ciphertext bytes at `p` against `mac` while decrypting them in
    // place, in one pass. False: the MAC failed and the bytes must not be used.
    bool OpenInPlace(uint8_t* p, size_t n, const uint8_t* mac) {
      MacBegin();
      for (size_t off = 0; off < n; off += kPassBlock) {
        const size_t len = std::min(kPassBlock, n - off);
        MacUpdate(p + off, len);
        Apply(p + off, p + off, len);
      }
      uint8_t want[64];
      MacFinal(want);
      return CRYPTO_memcmp(want, mac, MacSize()) == 0;
    }
    void MacFinal(uint8_t* out) {
      uint8_t mid[64];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(work.get(), mid, &len) != 1 || EVP_MD_CTX_copy_ex(work.get(), outer.get()) != 1 ||
          EVP_DigestUpdate(work.get(), mid, len) != 1 || EVP_DigestFinal_ex(work.get(), out, &len) != 1) {
        throw platform::Panic("secio: MAC computation failed");
      }
    }
  };

  DirectionKeys(const core::crypto::StretchedKeys& k, std::string_view hash) {
    main_.sha512 = hash == "SHA512";
    main_.cipher.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* c = k.CipherKey.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
    if (k.IV.size() != iv_.size() || !main_.cipher ||
        EVP_EncryptInit_ex(main_.cipher.get(), c, nullptr, k.CipherKey.data(), k.IV.data()) != 1) {
      throw platform::Panic("secio: cipher initialisation failed");
    }
    std::copy(k.IV.begin(), k.IV.end(), iv_.begin());
    const EVP_MD* md = main_.sha512 ? EVP_sha512() : EVP_sha256();
    const size_t block = main_.sha512 ? 128 : 64;
    std::array<uint8_t, 128> key{};
    if (k.MacKey.size() > block) {
      unsigned int len = 0;
      if (EVP_Digest(k.MacKey.data(), k.MacKey.size(), key.data(), &len, md, nullptr) != 1) {
        throw platform::Panic("secio: MAC key initialisation failed");
      }
    } else {
      std::copy(k.MacKey.begin(), k.MacKey.end(), key.begin());
    }
    std::array<uint8_t, 128> pad{};
    for (auto [state, x] : {std::pair{&main_.inner, uint8_t(0x36)}, std::pair{&main_.outer, uint8_t(0x5c)}}) {
      for (size_t i = 0; i < block; ++i) pad[i] = key[i] ^ x;
      state->reset(EVP_MD_CTX_new());
      if (!*state || EVP_DigestInit_ex(state->get(), md, nullptr) != 1 ||
          EVP_DigestUpdate(state->get(), pad.data(), block) != 1) {
        throw platform::Panic("secio: MAC key initialisation failed");
      }
    }
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    main_.work.reset(EVP_MD_CTX_new());
    if (!main_.work) throw platform::Panic("secio: MAC initialisation failed");
  }
  size_t MacSize() const { return main_.MacSize(); }

  // Seals `n` bytes at the stream's current position (Lane::Seal).
  void Seal(const uint8_t* in, uint8_t* out, size_t n) {
    main_.Seal(in, out, n);
    pos_ += n;
  }
  // Extra lane `i`, its keystream `ahead` bytes past the current position (lane 0 is the
  // second lane). Only one thread at a time may use it; the caller then calls Skip.
  std::shared_ptr<Lane> ExtraLane(size_t i, uint64_t ahead = 0) {
    if (extra_.size() <= i) extra_.resize(i + 1);
    auto& slot = extra_[i];
    if (!slot) {
      auto l = std::make_shared<Lane>();
      l->sha512 = main_.sha512;
      l->iv = iv_;
      l->cipher.reset(EVP_CIPHER_CTX_new());
      l->inner.reset(EVP_MD_CTX_new());
      l->outer.reset(EVP_MD_CTX_new());
      l->work.reset(EVP_MD_CTX_new());
      if (!l->cipher || !l->inner || !l->outer || !l->work ||
          EVP_CIPHER_CTX_copy(l->cipher.get(), main_.cipher.get()) != 1 ||
          EVP_MD_CTX_copy_ex(l->inner.get(), main_.inner.get()) != 1 ||
          EVP_MD_CTX_copy_ex(l->outer.get(), main_.outer.get()) != 1) {
        throw platform::Panic("secio: cipher initialisation failed");
      }
      slot = std::move(l);
    }
    slot->Seek(pos_ + ahead);
    return slot;
  }
  std::shared_ptr<Lane> SecondLane(uint64_t ahead) { return ExtraLane(0, ahead); }
  // The stream's current position (bytes of keystream used so far).
  uint64_t Position() const { return pos_; }
  // The lane that seals at the stream's current position, for a caller that then calls Skip.
  Lane& First() { return main_; }
  // Moves the stream's position `n` bytes on (the bytes sealed through First and through the
  // second lane since the last call).
  void Skip(size_t n) {
    pos_ += n;
    if (!detail::SeekCtr(main_.cipher.get(), iv_.data(), pos_)) throw platform::Panic("secio: cipher failed");
  }

  // Checks the MAC of the `n` ciphertext bytes at `in` against `mac` while decrypting them to
  // `out` (which may be `in`), in one pass. False: the MAC failed and `out` holds nothing
  // that may be used.
  bool Open(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* mac) {
    OpenBegin();
    OpenUpdate(in, out, n);
    return OpenFinal(mac);
  }
  // Open in parts, for a message whose ciphertext arrives in pieces.
  void OpenBegin() { main_.MacBegin(); }
  void OpenUpdate(const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t off = 0; off < n; off += Lane::kPassBlock) {
      const size_t len = std::min(Lane::kPassBlock, n - off);
      main_.MacUpdate(in + off, len);
      main_.Apply(in + off, out + off, len);
    }
    pos_ += n;
  }
  bool OpenFinal(const uint8_t* mac) {
    uint8_t want[64];
    main_.MacFinal(want);
    return CRYPTO_memcmp(want, mac, MacSize()) == 0;
  }

 private:
  Lane main_;
  std::vector<std::shared_ptr<Lane>> extra_;
  std::array<uint8_t, 16> iv_{};
  // Bytes of keystream used so far.
  uint64_t pos_ = 0;
};

// The messages of a long write, sealed by the connection's thread from the front and by
// pool threads from the back, one message per claim, until they meet: however late a pool
// thread starts (or if it never does), the connection's thread is never left waiting for more
// than the messages the pool threads are sealing at that moment. It owns the frame it writes
// into; the caller's bytes it reads are kept alive by the writer, which never returns (nor
// lets the frame go) while a pool thread is sealing.
struct SealShare {
  std::vector<std::shared_ptr<DirectionKeys::Lane>> lanes;  // one per pool thread
  size_t runners = 0;  // guarded by mu: the pool threads that took a lane
  Bytes frame;
  const uint8_t* in = nullptr;  // the write's plaintext
  size_t n = 0;                 // its bytes
  uint64_t pos = 0;             // the keystream position of its first byte
  std::mutex mu;
  std::condition_variable cv;
  size_t front = 0;    // guarded by mu: messages before it are the connection thread's
  size_t back = 0;     // guarded by mu: messages from it on are the pool threads'
  size_t sealing = 0;  // guarded by mu: messages the pool threads are sealing now
  bool closed = false;  // guarded by mu: `done` is closed
  // Closed once no message is left to claim and the pool threads sealed all they claimed.
  conc::Chan<conc::Empty> done = conc::Chan<conc::Empty>::Make();

  // A pool thread: seals messages from the back while any are left.
  void RunBack() {
    std::shared_ptr<DirectionKeys::Lane> mine;
    for (;;) {
      size_t m = 0;
      {
        std::lock_guard l(mu);
        if (back == front) {
          if (sealing == 0 && !closed) {
            closed = true;
            done.Close();
          }
          break;
        }
        m = --back;
        ++sealing;
        if (!mine) mine = lanes[runners++];
      }
      mine->Seek(pos + m * MaxWriteChunk);
      SealOne(*mine, m);
      {
        std::lock_guard l(mu);
        --sealing;
      }
      cv.notify_all();
    }
  }
  // The connection's thread: seals messages from the front, in order with `k` (whose
  // keystream stands at the write's first byte), until it meets the pool threads. Returns how
  // many it sealed and whether a pool thread is still sealing one of the rest.
  std::pair<size_t, bool> RunFront(DirectionKeys::Lane& k) {
    for (;;) {
      size_t m = 0;
      {
        std::lock_guard l(mu);
        if (front == back) return {front, sealing > 0};
        m = front++;
      }
      SealOne(k, m);
    }
  }
  // Takes what the pool threads have not claimed and blocks until they sealed what they have.
  void Settle() {
    std::unique_lock l(mu);
    back = front;
    cv.wait(l, [&] { return sealing == 0; });
  }
  // Message `m`: a 4-byte length, the ciphertext and its MAC, at its place in the frame.
  void SealOne(DirectionKeys::Lane& k, size_t m) {
    const size_t mac = k.MacSize();
    const size_t off = m * MaxWriteChunk;
    const size_t len = std::min(MaxWriteChunk, n - off) + mac;
    uint8_t* out = frame.data() + m * (4 + mac + MaxWriteChunk);
    out[0] = uint8_t(len >> 24);
    out[1] = uint8_t(len >> 16);
    out[2] = uint8_t(len >> 8);
    out[3] = uint8_t(len);
    k.Seal(in + off, out + 4, len - mac);
  }
};

// Whole messages read ahead together. The connection's thread opens the first ones (straight
// into the reader's buffer when they fit) while a blocking-pool thread opens the rest in place
// with the second lane, or the connection's thread does them too if it gets there first. The
// batch owns the bytes, so a pool thread may finish after the connection is gone.
struct OpenBatch {
  struct Msg {
    size_t at;  // its ciphertext in `buf`
    size_t n;   // ciphertext bytes; the MAC follows
  };
  Bytes buf;
  std::vector<Msg> msgs;
  size_t split = 0;         // msgs[split..] are the second half's
  size_t secondBytes = 0;   // their ciphertext bytes
  size_t mac = 0;
  std::shared_ptr<DirectionKeys::Lane> lane;
  std::atomic<bool> claimed{false};
  conc::Chan<conc::Empty> done = conc::Chan<conc::Empty>::Make();
  // Of the second half, how many passed their MAC in a row from its start (opened in
  // place); set before `done` closes.
  size_t good = 0;
  bool opened = false;  // the connection's thread knows the second half is done

  ~OpenBatch();

  // Opens the second half unless someone claimed it first; says whether this call did.
  bool Run() {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return false;
    size_t ok = 0;
    for (size_t i = split; i < msgs.size(); ++i, ++ok) {
      uint8_t* p = buf.data() + msgs[i].at;
      // After a failed MAC the stream is broken: nothing later is opened or handed out.
      if (!lane->OpenInPlace(p, msgs[i].n, p + msgs[i].n)) break;
    }
    good = ok;
    done.Close();
    return true;
  }
};

// The bytes of every batch's buffer (see detail::BatchBufferBytes).
std::atomic<size_t> batchBufferBytes{0};

OpenBatch::~OpenBatch() {
  batchBufferBytes.fetch_sub(buf.size(), std::memory_order_relaxed);
  conc::BufferPool::Shared().Put(std::move(buf));
}

// Starts `fn` on the blocking pool unless its queue is full; false then.
bool TryPostBlocking(std::function<void()> fn) {
  auto& pool = conc::ExecutorPool::Blocking();
  conc::AsyncSemaphore* sem = pool.Admission();
  if (sem && !sem->TryAcquire()) return false;
  boost::asio::post(pool.Executor(), [fn = std::move(fn), sem] {
    struct Release {
      conc::AsyncSemaphore* sem;
      ~Release() {
        if (sem) sem->Release();
      }
    } release{sem};
    fn();
  });
  return true;
}

// The bytes of every reader's own buffer (see detail::ReadBufferBytes).
std::atomic<size_t> readBufferBytes{0};

// The reading side of the channel: 4-byte big-endian length-prefixed messages. Reads take as
// much as the connection has (many small messages in one read), into one buffer that starts
// small and grows only when full of received bytes, so memory follows what the peer sent,
// never the length it declared. The rest of a large message may instead be read straight
// into its destination. One reader at a time.
class MsgReader {
 public:
  explicit MsgReader(core::transport::RawConn& c) : c_(c) {}
  ~MsgReader() { readBufferBytes.fetch_sub(buf_.size(), std::memory_order_relaxed); }
  MsgReader(const MsgReader&) = delete;
  MsgReader& operator=(const MsgReader&) = delete;

  // Starts the next message: its length, at most `max`.
  Task<Result<size_t>> Header(size_t max) {
    auto head = Fill(4);
    if (auto r = co_await std::move(head); !r) co_return std::unexpected(r.error());
    const uint8_t* p = buf_.data() + begin_;
    const uint32_t n = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (n > max) co_return std::unexpected(platform::net::ErrMessageTooLarge());
    Consume(4);
    inside_ = true;
    remaining_ = n;
    co_return size_t{n};
  }
  // The rest of the message started, whole in the buffer (valid until the next call); ends it.
  Task<Result<std::span<uint8_t>>> Rest() {
    auto body = Fill(remaining_);
    if (auto r = co_await std::move(body); !r) co_return std::unexpected(r.error());
    std::span<uint8_t> msg(buf_.data() + begin_, remaining_);
    Consume(remaining_);
    remaining_ = 0;
    inside_ = false;
    co_return msg;
  }
  // The next whole message of at most `max` bytes, valid until the next call.
  Task<Result<std::span<uint8_t>>> Next(size_t max) {
    auto h = Header(max);
    if (auto r = co_await std::move(h); !r) co_return std::unexpected(r.error());
    co_return co_await Rest();
  }
  // Bytes of the message started that are buffered.
  size_t Buffered() const { return std::min(end_ - begin_, remaining_); }
  // Takes up to `max` buffered bytes of the message started (valid until the next call).
  std::span<uint8_t> TakeBuffered(size_t max) {
    const size_t n = std::min(max, Buffered());
    std::span<uint8_t> out(buf_.data() + begin_, n);
    Consume(n);
    remaining_ -= n;
    return out;
  }
  // Reads more of the message started straight into `out` (nothing of it may be buffered).
  Task<Result<size_t>> ReadDirect(std::span<uint8_t> out) {
    auto op = c_.AsyncRead(out.first(std::min(out.size(), remaining_)));
    auto n = co_await std::move(op);
    if (!n) {
      if (n.error().Is(platform::net::ErrEOF())) co_return platform::Err("unexpected EOF");
      co_return std::unexpected(n.error());
    }
    remaining_ -= *n;
    co_return *n;
  }
  // The whole messages buffered from the read position (between messages only), up to the
  // first that is not whole or whose length is outside [min, max]: their ciphertext offsets
  // and lengths (without the last `mac` bytes) relative to the read position. Returns the
  // bytes they take.
  // At most `most` messages are taken, so the list (kept from call to call) and each scan stay
  // small however many tiny messages are buffered.
  size_t PeekWhole(std::vector<OpenBatch::Msg>& out, size_t min, size_t max, size_t mac, size_t most) const {
    out.clear();
    size_t at = 0;
    const size_t have = end_ - begin_;
    while (!inside_ && have - at >= 4 && out.size() < most) {
      const uint8_t* p = buf_.data() + begin_ + at;
      const size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
      if (n > max || n < min || have - at - 4 < n) break;
      out.push_back({at + 4, n - mac});
      at += 4 + n;
    }
    return at;
  }
  // Hands over the buffer with the `n` bytes from the read position (the whole messages of
  // PeekWhole, taken as read); `at` is where they start in it. The reader goes on with a
  // buffer holding the bytes after them, no larger than a read-ahead buffer unless those bytes
  // need more (CanHandFront says whether they do): a buffer that one large message grew is
  // not kept twice over.
  Bytes TakeFront(size_t n, size_t& at) {
    auto& pool = conc::BufferPool::Shared();
    const size_t tail = end_ - begin_ - n;
    Bytes next = pool.Get(std::max({kInitialSize, tail, std::min(buf_.size(), kReadAheadMax)}));
    if (tail) std::memcpy(next.data(), buf_.data() + begin_ + n, tail);
    at = begin_;
    Bytes out = Replace(std::move(next));
    begin_ = 0;
    end_ = tail;
    return out;
  }
  // TakeFront(n) leaves a buffer no larger than a read-ahead buffer.
  bool CanHandFront(size_t n) const { return end_ - begin_ - n <= kReadAheadMax; }
  // Grown to read ahead: whole messages are then read into the buffer, not past it.
  bool ReadsAhead() const { return buf_.size() > kInitialSize; }
  // Bytes buffered from the read position.
  size_t BufferedBytes() const { return end_ - begin_; }

  // A message is started and not finished, or bytes of the next are buffered: a failed read
  // leaves the channel out of step.
  bool InsideMessage() const { return inside_ || end_ > begin_; }

 private:
  static constexpr size_t kInitialSize = 64 << 10;
  // A reader that keeps finding more than its buffer holds grows it up to this, so that many
  // whole messages arrive together and can be opened on two threads.
  static constexpr size_t kReadAheadMax = 2 << 20;

  void Consume(size_t n) {
    begin_ += n;
    // Empty: the next read starts at the front, and nothing ever has to move.
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads until `need` bytes from begin_ are buffered. The connection's end before the first
  // byte is EOF, inside a message "unexpected EOF".
  Task<Result<void>> Fill(size_t need) {
    while (end_ - begin_ < need) {
      // Between messages with nothing buffered, the next read may wait as long as the
      // connection is quiet: a buffer grown for a burst goes back first (even when the last
      // read filled it to the end), so a quiet connection holds what a fresh one does; the
      // next burst grows it again.
      if (end_ == begin_ && buf_.size() > kInitialSize && need <= kInitialSize) {
        auto& pool = conc::BufferPool::Shared();
        pool.Put(Replace(pool.Get(kInitialSize)));
      }
      if (buf_.size() - begin_ < need || buf_.size() == end_) {
        // Room from the front: what is buffered moves down (a part of one message).
        if (begin_ > 0) {
          std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        }
        // Full of received bytes and the message goes on: grow, at most doubling.
        if (end_ == buf_.size()) Grow(std::max(kInitialSize, buf_.size() * 2));
      }
      auto op = c_.AsyncRead(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
      auto n = co_await std::move(op);
      if (!n) {
        // Nothing came: a grown buffer with nothing in it goes back at once.
        if (end_ == begin_ && buf_.size() > kInitialSize) {
          auto& pool = conc::BufferPool::Shared();
          pool.Put(Replace(pool.Get(kInitialSize)));
          begin_ = end_ = 0;
        }
        if ((inside_ || end_ > begin_) && n.error().Is(platform::net::ErrEOF())) {
          co_return platform::Err("unexpected EOF");
        }
        co_return std::unexpected(n.error());
      }
      const bool filled = end_ + *n == buf_.size();
      end_ += *n;
      // The read filled all the room there was: the peer sent more than the buffer holds, so
      // it grows for the next read. It grows only here, full of bytes received, so memory
      // follows what arrived, never a guess.
      if (filled && buf_.size() < kReadAheadMax) Grow(buf_.size() * 2);
    }
    co_return Result<void>{};
  }
  void Grow(size_t size) {
    auto& pool = conc::BufferPool::Shared();
    Bytes next = pool.Get(size);
    if (end_ > begin_) std::memcpy(next.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    pool.Put(Replace(std::move(next)));
  }
  // Makes `next` the buffer (what it holds is the caller's to set); returns the old one.
  Bytes Replace(Bytes next) {
    readBufferBytes.fetch_add(next.size() - buf_.size(), std::memory_order_relaxed);
    return std::exchange(buf_, std::move(next));
  }

  core::transport::RawConn& c_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool inside_ = false;   // a message is started
  size_t remaining_ = 0;  // of it, bytes not yet taken
};

void AppendLength(Bytes& out, size_t n) {
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
}

Task<Result<void>> WriteMsg(core::transport::RawConn& c, ByteView msg) {
  Bytes frame;
  frame.reserve(4 + msg.size());
  AppendLength(frame, msg.size());
  frame.insert(frame.end(), msg.begin(), msg.end());
  auto w = c.AsyncWrite(frame);
  auto r = co_await std::move(w);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

class SecureSession final : public core::sec::SecureConn {
 public:
  SecureSession(RawConnPtr raw, core::crypto::PrivKeyPtr localKey, core::peer::ID local)
      : raw_(std::move(raw)), reader_(*raw_), localKey_(std::move(localKey)), local_(std::move(local)) {}

  // --- RawConn ---
  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    while (pending_.empty()) {
      if (readFailure_) co_return std::unexpected(*readFailure_);
      if (out.empty()) co_return size_t{0};
      Result<size_t> r;
      if (batch_ || StartBatch()) {
        auto op = OpenFromBatch(out);
        r = co_await std::move(op);
      } else {
        auto op = ReadMessage(out);
        r = co_await std::move(op);
      }
      if (!r) {
        // A deadline that passed before the next message began leaves the channel in step.
        if (r.error().Is(platform::net::ErrTimeout()) && !reader_.InsideMessage()) co_return std::unexpected(r.error());
        // A broken MAC or frame, or a read that ended inside a message, leaves the stream
        // out of step: every later read fails too. Nothing of the failed message is handed
        // out.
        pending_ = {};
        batch_.reset();
        readFailure_ = r.error();
        co_return std::unexpected(r.error());
      }
      // Opened straight into the caller's buffer (an empty message: on to the next).
      if (*r > 0) co_return *r;
    }
    const size_t n = std::min(out.size(), pending_.size());
    std::memcpy(out.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    if (pending_.empty()) pendingBatch_.reset();
    co_return n;
  }
  Task<Result<size_t>> AsyncWrite(ByteView data) override {
    auto& pool = conc::BufferPool::Shared();
    const size_t mac = out_->MacSize();
    const size_t chunks = data.empty() ? 0 : (data.size() + MaxWriteChunk - 1) / MaxWriteChunk;
    const size_t size = data.size() + chunks * (4 + mac);
    if (data.size() < SplitSealMin) {
      // All messages of one write go out in one socket write: sending them a few at a time
      // measured no faster.
      Bytes frame = pool.Get(size);
      size_t at = 0;
      for (size_t off = 0; off < data.size(); off += MaxWriteChunk) {
        const size_t n = std::min(MaxWriteChunk, data.size() - off);
        const size_t len = n + mac;
        frame[at] = uint8_t(len >> 24);
        frame[at + 1] = uint8_t(len >> 16);
        frame[at + 2] = uint8_t(len >> 8);
        frame[at + 3] = uint8_t(len);
        // Encrypted straight from the caller's bytes, and its MAC after it.
        out_->Seal(data.data() + off, frame.data() + at + 4, n);
        at += 4 + len;
      }
      auto w = raw_->AsyncWrite(frame);
      auto r = co_await std::move(w);
      pool.Put(std::move(frame));
      if (!r) co_return std::unexpected(r.error());
      co_return data.size();
    }
    // A long write: its messages are sealed by this thread from the front and by pool
    // threads from the back. What this thread sealed goes out while the pool threads finish
    // their last messages; the wire carries exactly what one pass in order would write.
    auto share = std::make_shared<SealShare>();
    for (size_t i = 0; i < kSealPoolThreads; ++i) share->lanes.push_back(out_->ExtraLane(i));
    share->in = data.data();
    share->n = data.size();
    share->pos = out_->Position();
    share->back = chunks;
    share->frame = pool.Get(size);
    // However this coroutine ends, no message is left being sealed into the frame or from
    // bytes that are gone.
    struct Settle {
      SealShare* s;
      ~Settle() { s->Settle(); }
    } settle{share.get()};
    for (size_t i = 0; i < kSealPoolThreads; ++i) (void)TryPostBlocking([share] { share->RunBack(); });
    const auto [front, poolSealing] = share->RunFront(out_->First());
    out_->Skip(data.size());
    size_t sent = 0;
    if (poolSealing) {
      sent = front * (4 + mac + MaxWriteChunk);
      auto w = raw_->AsyncWrite(ByteView(share->frame.data(), sent));
      auto r = co_await std::move(w);
      if (!r) co_return std::unexpected(r.error());
      auto wait = conc::AsyncRecv(share->done);
      co_await std::move(wait);
    }
    if (sent < size) {
      auto w = raw_->AsyncWrite(ByteView(share->frame.data() + sent, size - sent));
      auto r = co_await std::move(w);
      if (!r) co_return std::unexpected(r.error());
    }
    pool.Put(std::move(share->frame));
    co_return data.size();
  }
  Result<void> Close() override { return raw_->Close(); }
  bool IsClosed() const override { return raw_->IsClosed(); }
  Result<void> SetDeadline(Deadline t) override { return raw_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return raw_->SetReadDeadline(t); }
  Deadline ReadDeadline() const override { return raw_->ReadDeadline(); }
  Result<void> SetWriteDeadline(Deadline t) override { return raw_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return raw_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return raw_->RemoteMultiaddr(); }
  std::optional<conc::AnyExecutor> Executor() const override { return raw_->Executor(); }

  // --- SecureConn ---
  core::peer::ID LocalPeer() const override { return local_; }
  core::crypto::PrivKeyPtr LocalPrivateKey() const override { return localKey_; }
  core::peer::ID RemotePeer() const override { return remote_; }
  core::crypto::PubKeyPtr RemotePublicKey() const override { return remoteKey_; }

  Task<Result<void>> RunHandshake(std::optional<core::peer::ID> expected);

 private:
  // When enough whole messages are buffered, takes them as a batch and starts opening its
  // second half on the blocking pool.
  bool StartBatch() {
    // Too little buffered for a batch: no scan at all.
    if (reader_.BufferedBytes() < SplitOpenMin) return false;
    const size_t mac = in_->MacSize();
    const size_t bytes = reader_.PeekWhole(peek_, mac, MaxMsgSize, mac, kBatchMsgsMax);
    // The bytes after the batch would need a buffer of their own larger than a read-ahead
    // (a large message follows): the messages go one at a time from the buffer that holds
    // them, so the batch's buffer is never held beside another large one.
    if (peek_.size() < 2 || bytes < SplitOpenMin || !reader_.CanHandFront(bytes)) return false;
    auto b = std::make_shared<OpenBatch>();
    size_t at = 0;
    b->buf = reader_.TakeFront(bytes, at);
    batchBufferBytes.fetch_add(b->buf.size(), std::memory_order_relaxed);
    b->mac = mac;
    b->msgs = peek_;
    size_t total = 0;
    for (auto& m : b->msgs) {
      m.at += at;
      total += m.n;
    }
    size_t first = 0;
    // This thread opens a little less than half: it also frames and hands out every message
    // of the batch, and the pool's half then ends at about the time its own does.
    while (b->split < b->msgs.size() - 1 && 16 * first < 7 * total) first += b->msgs[b->split++].n;
    b->secondBytes = total - first;
    b->lane = in_->SecondLane(first);
    batch_ = b;
    next_ = 0;
    (void)TryPostBlocking([b] { b->Run(); });
    return true;
  }
  // The batch's next message, opened like ReadMessage opens one, strictly in order: a message
  // of the second half only once the pool has opened it, and none after a failed MAC.
  Task<Result<size_t>> OpenFromBatch(std::span<uint8_t> out) {
    auto b = batch_;
    const auto m = b->msgs[next_];
    uint8_t* p = b->buf.data() + m.at;
    if (next_ < b->split) {
      uint8_t* to = m.n <= out.size() ? out.data() : p;
      const bool ok = in_->Open(p, to, m.n, p + m.n);
      // The first half is done: this lane's keystream goes on after the second half.
      if (++next_ == b->split) in_->Skip(b->secondBytes);
      if (!ok) co_return std::unexpected(ErrMACInvalid());
      if (next_ == b->msgs.size()) batch_.reset();
      if (to == out.data()) co_return m.n;
      // batch_ may be gone: `b` keeps the bytes until pending_ moves off them.
      pendingBatch_ = b;
      pending_ = std::span<uint8_t>(p, m.n);
      co_return size_t{0};
    }
    if (!b->opened) {
      if (!b->Run()) {
        auto wait = conc::AsyncRecv(b->done);
        co_await std::move(wait);
      }
      b->opened = true;
    }
    if (next_ - b->split >= b->good) co_return std::unexpected(ErrMACInvalid());
    ++next_;
    if (next_ == b->msgs.size()) batch_.reset();
    // An empty message leaves nothing pending, so nothing keeps the batch's buffer.
    if (m.n > 0) {
      pendingBatch_ = b;
      pending_ = std::span<uint8_t>(p, m.n);
    }
    co_return size_t{0};
  }

  // Reads the next message and checks and decrypts it: straight into `out` when its plaintext
  // fits there (returning its length), else in place, left in `pending_` (returning 0).
  Task<Result<size_t>> ReadMessage(std::span<uint8_t> out) {
    auto h = reader_.Header(MaxMsgSize);
    auto len = co_await std::move(h);
    if (!len) co_return std::unexpected(len.error());
    const size_t mac = in_->MacSize();
    if (*len < mac) co_return platform::Err("secio: message shorter than its MAC");
    const size_t n = *len - mac;
    if (n > out.size() || reader_.Buffered() == *len || reader_.ReadsAhead()) {
      auto rest = reader_.Rest();
      auto msg = co_await std::move(rest);
      if (!msg) co_return std::unexpected(msg.error());
      uint8_t* to = n <= out.size() ? out.data() : msg->data();
      if (!in_->Open(msg->data(), to, n, msg->data() + n)) co_return std::unexpected(ErrMACInvalid());
      if (to == out.data()) co_return n;
      pending_ = msg->first(n);
      co_return size_t{0};
    }
    // Not all here yet and it fits: what is buffered is opened from the buffer into `out`,
    // the rest is read into `out` and opened there, so no byte is copied on the way.
    in_->OpenBegin();
    const auto buffered = reader_.TakeBuffered(n);
    in_->OpenUpdate(buffered.data(), out.data(), buffered.size());
    for (size_t done = buffered.size(); done < n;) {
      auto op = reader_.ReadDirect(out.subspan(done, n - done));
      auto got = co_await std::move(op);
      if (!got) co_return std::unexpected(got.error());
      in_->OpenUpdate(out.data() + done, out.data() + done, *got);
      done += *got;
    }
    auto rest = reader_.Rest();
    auto tag = co_await std::move(rest);
    if (!tag) co_return std::unexpected(tag.error());
    if (!in_->OpenFinal(tag->data())) co_return std::unexpected(ErrMACInvalid());
    co_return n;
  }

  RawConnPtr raw_;
  MsgReader reader_;
  core::crypto::PrivKeyPtr localKey_;
  core::peer::ID local_;
  core::peer::ID remote_;
  core::crypto::PubKeyPtr remoteKey_;
  std::unique_ptr<DirectionKeys> out_;
  std::unique_ptr<DirectionKeys> in_;
  // Decrypted bytes of the last message not yet read, inside the reader's buffer (touched only
  // by the reader).
  std::span<uint8_t> pending_;
  // The batch being handed out, the next of its messages, and the one pending_ points into.
  std::shared_ptr<OpenBatch> batch_;
  size_t next_ = 0;
  std::shared_ptr<OpenBatch> pendingBatch_;
  std::vector<OpenBatch::Msg> peek_;
  std::optional<Error> readFailure_;
};

Task<Result<void>> SecureSession::RunHandshake(std::optional<core::peer::ID> expected) {
  auto wrap = [](const Error& e, const char* step) { return std::unexpected(Error::Wrap(e, step)); };
  // 1. Propose.
  const Bytes nonce = platform::crypto::RandomBytes(kNonceSize);
  auto myKey = localKey_->GetPublic()->Bytes();
  if (!myKey) co_return std::unexpected(myKey.error());
  pb::Propose out;
  out.Rand = nonce;
  out.Pubkey = *myKey;
  out.Exchanges = SupportedExchanges;
  out.Ciphers = SupportedCiphers;
  out.Hashes = SupportedHashes;
  auto outBytes = out.Marshal();
  if (!outBytes) co_return std::unexpected(outBytes.error());
  {
    auto w = WriteMsg(*raw_, *outBytes);
    if (auto r = co_await std::move(w); !r) co_return wrap(r.error(), "secio: writing proposal");
  }
  Bytes inBytes;
  {
    auto op = reader_.Next(kMaxHandshakeMsg);
    auto r = co_await std::move(op);
    if (r) inBytes.assign(r->begin(), r->end());
    if (!r) co_return wrap(r.error(), "secio: reading proposal");
  }
  pb::Propose in;
  if (auto r = in.Unmarshal(inBytes); !r) co_return wrap(r.error(), "secio: decoding proposal");
  if (in.Rand.size() != kNonceSize) co_return platform::Err("secio: proposal nonce is not 16 bytes");

  // 2. The peer's identity.
  auto remoteKey = core::crypto::UnmarshalPublicKey(in.Pubkey);
  if (!remoteKey) co_return wrap(remoteKey.error(), "secio: proposal public key");
  auto remoteID = core::peer::IDFromPublicKey(**remoteKey);
  if (!remoteID) co_return std::unexpected(remoteID.error());
  if (expected && *expected != *remoteID) {
    co_return std::unexpected(Error::Wrap(core::sec::ErrPeerIDMismatch(),
                                          "secio: expected " + expected->String() + ", got " +
                                              remoteID->String()));
  }
  remote_ = *remoteID;
  remoteKey_ = *remoteKey;

  // 3. Order and choices.
  Bytes a = in.Pubkey;
  a.insert(a.end(), nonce.begin(), nonce.end());
  Bytes b = *myKey;
  b.insert(b.end(), in.Rand.begin(), in.Rand.end());
  const auto oh1 = platform::crypto::Sha256(a);
  const auto oh2 = platform::crypto::Sha256(b);
  const int order = std::memcmp(oh1.data(), oh2.data(), oh1.size());
  if (order == 0) co_return std::unexpected(ErrEcho());
  auto curve = SelectBest(order, SupportedExchanges, in.Exchanges);
  if (!curve) co_return std::unexpected(curve.error());
  auto cipher = SelectBest(order, SupportedCiphers, in.Ciphers);
  if (!cipher) co_return std::unexpected(cipher.error());
  auto hash = SelectBest(order, SupportedHashes, in.Hashes);
  if (!hash) co_return std::unexpected(hash.error());
  if (*curve != "P-256" && *curve != "P-384" && *curve != "P-521") co_return std::unexpected(ErrNoCommonAlgorithms());

  // 4. Exchange: our one-time point, signed with both proposals.
  auto eph = core::crypto::GenerateEKeyPair(*curve);
  if (!eph) co_return std::unexpected(eph.error());
  Bytes selectionOut = *outBytes;
  selectionOut.insert(selectionOut.end(), inBytes.begin(), inBytes.end());
  selectionOut.insert(selectionOut.end(), eph->first.begin(), eph->first.end());
  auto sig = localKey_->Sign(selectionOut);
  if (!sig) co_return std::unexpected(sig.error());
  pb::Exchange exOut;
  exOut.Epubkey = eph->first;
  exOut.Signature = *sig;
  auto exOutBytes = exOut.Marshal();
  if (!exOutBytes) co_return std::unexpected(exOutBytes.error());
  {
    auto w = WriteMsg(*raw_, *exOutBytes);
    if (auto r = co_await std::move(w); !r) co_return wrap(r.error(), "secio: writing key exchange");
  }
  Bytes exInBytes;
  {
    auto op = reader_.Next(kMaxHandshakeMsg);
    auto r = co_await std::move(op);
    if (r) exInBytes.assign(r->begin(), r->end());
    if (!r) co_return wrap(r.error(), "secio: reading key exchange");
  }
  pb::Exchange exIn;
  if (auto r = exIn.Unmarshal(exInBytes); !r) co_return wrap(r.error(), "secio: decoding key exchange");
  Bytes selectionIn = inBytes;
  selectionIn.insert(selectionIn.end(), outBytes->begin(), outBytes->end());
  selectionIn.insert(selectionIn.end(), exIn.Epubkey.begin(), exIn.Epubkey.end());
  auto ok = remoteKey_->Verify(selectionIn, exIn.Signature);
  if (!ok || !*ok) co_return std::unexpected(ErrBadSignature());
  auto secret = eph->second(exIn.Epubkey);
  if (!secret) co_return wrap(secret.error(), "secio: key exchange");

  // 5. Keys: the side that orders first uses the first set for what it sends.
  auto [k1, k2] = core::crypto::KeyStretcher(*cipher, *hash, *secret);
  if (order < 0) std::swap(k1, k2);
  out_ = std::make_unique<DirectionKeys>(k1, *hash);
  in_ = std::make_unique<DirectionKeys>(k2, *hash);

  // 6. Nonce echo: each proves it holds the keys by returning the other's nonce.
  {
    auto w = AsyncWrite(in.Rand);
    if (auto r = co_await std::move(w); !r) co_return wrap(r.error(), "secio: writing nonce");
  }
  Bytes echoed(kNonceSize);
  for (size_t got = 0; got < kNonceSize;) {
    auto op = AsyncRead(std::span<uint8_t>(echoed.data() + got, kNonceSize - got));
    auto n = co_await std::move(op);
    if (!n) co_return wrap(n.error(), "secio: reading our nonce");
    got += *n;
  }
  if (echoed != nonce) co_return platform::Err("secio: the peer did not echo our nonce");
  co_return Result<void>{};
}

}  // namespace

namespace detail {
size_t ReadBufferBytes() { return readBufferBytes.load(std::memory_order_relaxed); }
size_t BatchBufferBytes() { return batchBufferBytes.load(std::memory_order_relaxed); }
}  // namespace detail

Result<std::string> SelectBest(int order, std::string_view ours, std::string_view theirs) {
  if (order == 0) return std::string(SplitList(ours)[0]);
  auto f1 = SplitList(order > 0 ? ours : theirs);
  auto f2 = SplitList(order > 0 ? theirs : ours);
  for (auto fc : f1) {
    for (auto fs : f2) {
      if (fc == fs) return std::string(fc);
    }
  }
  return std::unexpected(ErrNoCommonAlgorithms());
}

Transport::Transport(core::crypto::PrivKeyPtr key) : key_(std::move(key)) {
  auto id = core::peer::IDFromPrivateKey(*key_);
  if (id) local_ = *id;
}

Task<Result<core::sec::SecureConnPtr>> Transport::AsyncSecureInbound(conc::Context ctx, RawConnPtr insecure) {
  co_return co_await Handshake(ctx, insecure, std::nullopt);
}

Task<Result<core::sec::SecureConnPtr>> Transport::AsyncSecureOutbound(conc::Context ctx, RawConnPtr insecure,
                                                                     core::peer::ID p) {
  co_return co_await Handshake(ctx, insecure, p);
}

Task<Result<core::sec::SecureConnPtr>> Transport::Handshake(conc::Context ctx, RawConnPtr insecure,
                                                            std::optional<core::peer::ID> expected) {
  auto [hctx, cancel] = conc::WithTimeout(ctx, HandshakeTimeout);
  struct Cancel {
    conc::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  core::transport::CancelGuard closer(hctx, [insecure] { (void)insecure->Close(); });
  auto s = std::make_shared<SecureSession>(insecure, key_, local_);
  auto op = s->RunHandshake(expected);
  auto r = co_await std::move(op);
  if (!r) {
    (void)insecure->Close();
    if (hctx.Err()) co_return std::unexpected(Error::Wrap(*hctx.Err(), "secio handshake"));
    co_return std::unexpected(r.error());
  }
  co_return s;
}

}  // namespace p2p::security::secio
