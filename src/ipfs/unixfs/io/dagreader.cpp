#include "ipfs/unixfs/io/dagreader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ipfs/unixfs/hamt/hamt.h"
#include "platform/concurrency/claimed_job.h"
#include "platform/concurrency/executor.h"
#include "platform/dag/walker.h"
#include "platform/encoding/varint.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::io {

namespace fs = platform::unixfs;

const Error& ErrIsDir() {
  static const auto* e = new Error("this dag node is a directory");
  return *e;
}
const Error& ErrCantReadSymlinks() {
  static const auto* e = new Error("cannot currently read symlinks");
  return *e;
}
const Error& ErrUnkownNodeType() {
  static const auto* e = new Error("unknown node type");
  return *e;
}
const Error& ErrSeekNotSupported() {
  static const auto* e = new Error("file does not support seeking");
  return *e;
}
const Error& ErrNotADir() {
  static const auto* e = new Error("merkledag node was not a directory or shard");
  return *e;
}
const Error& ErrEOF() {
  static const auto* e = new Error("EOF");
  return *e;
}

namespace {

using platform::dag::Walker;

// Read-ahead: while the caller consumes one leaf, the blocks of the next ones are read from the
// local store on the blocking pool, so a file whose block files the page cache no longer holds
// keeps several reads in flight on the disk instead of one after another. Blocks in memory need
// none of it, and the hand-offs to the pool would cost more than the reads: each block the walk
// enters is first read on the caller's thread asking the store not to wait for the disk. Only
// when the store says it would wait does the reader read ahead, and it stops again once
// kWarmAgain blocks in a row read ahead turn out to have been in memory (a file only partly
// dropped from memory), until the store has to wait again.
// The window holds at most kAheadBlocks blocks and kAheadBytes bytes by their link sizes (a
// single block of any size when it is the only one). Only the local store is asked: a block it
// lacks, or one that fails to read or decode, is fetched again the usual way, so the walk meets
// exactly the answer and the error it would have met without read-ahead, at the same place.
// Sixteen reads in flight (the blocking pool's default thread count) bring a disk near the speed
// at which it reads one file in order, which the kernel reads ahead by megabytes; half as many
// left a 1 GiB file of 256 KiB blocks about 1.5 times slower to read from the disk.
constexpr size_t kAheadBlocks = 16;
constexpr int kWarmAgain = 16;
constexpr uint64_t kAheadBytes = 8 << 20;
// How many upcoming links a refill looks through for reads already under way.
constexpr size_t kLookFor = 1024;
// Once a block had to come over the network, the blocks of the links the walk enters next are
// asked for ahead, up to this many blocks and bytes (by link sizes) past the walk: one block
// per round trip would leave the path between the peers idle most of the time, and the blocks
// asked for are stored as they come, so only the wants are held here. Eight MiB keep a path of
// 20 ms round trip busy up to about 400 MB/s. The keys asked for are remembered (the most
// recent kNetAsked) so that no block is asked for twice.
constexpr size_t kNetAheadBlocks = 32;
constexpr uint64_t kNetAheadBytes = 8 << 20;
constexpr size_t kNetAsked = 4096;
// How deep the look-ahead looks into stored inner nodes, and how many stored blocks it remembers
// having looked at.
constexpr int kNetAheadDepth = 8;
constexpr size_t kNetInnerKept = 1024;

class ReadAhead {
 public:
  explicit ReadAhead(std::shared_ptr<DAGService> serv) : serv_(std::move(serv)) {}
  ~ReadAhead() { Close(); }

  // The walker's fetch: the node read ahead for `c` when there is one, else the DAG service's.
  Result<std::shared_ptr<ipld::Node>> Fetch(const cc::Context& ctx, const platform::cid::Cid& c) {
    if (ctx.Err()) return serv_->Get(ctx, c);
    std::shared_ptr<Slot> slot;
    bool ahead = false;
    {
      std::lock_guard l(mu_);
      if (!closed_) {
        auto it = std::find_if(window_.begin(), window_.end(),
                               [&](const std::shared_ptr<Slot>& s) { return s->cid == c; });
        if (it != window_.end()) {
          slot = *it;
          window_.erase(it);
          ahead = true;
        } else {
          // A read of the caller's own, held as a job that has begun so that Close waits for it.
          slot = std::make_shared<Slot>(c, 0);
          slot->ended.store(true, std::memory_order_relaxed);
        }
        // Close may cancel it, or wait for it should a thread be reading it.
        retired_.push_back(slot);
      }
    }
    if (slot) {
      if (ahead) {
        // Not begun on the pool yet: read here rather than wait for a pool thread.
        slot->job.Run([&] { return ReadLocal(*serv_, *slot); });
      } else {
        slot->job.Run([&] { return ReadCached(c); });
      }
      auto& n = slot->job.Wait();
      if (ahead) NoteAhead(*slot);
      if (n) return n;
    }
    if (!net_ && serv_->Blocks().GetExchange() != nullptr) {
      if (auto has = serv_->Blocks().Store().Has(c); has && !*has) net_ = true;
    }
    return serv_->Get(ctx, c);
  }

  // Runs `read` on the caller's thread as a read of its own that Close waits for, unless the
  // reader is reading ahead (the store has had to wait, or reads are kept for the walk) or is
  // closed; whether it ran.
  template <class F>
  bool ReadOwn(F&& read) {
    if (cold_) return false;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard l(mu_);
      if (closed_ || !window_.empty()) return false;
      slot = std::make_shared<Slot>(platform::cid::Cid(), 0);
      slot->ended.store(true, std::memory_order_relaxed);
      retired_.push_back(slot);
    }
    bool ran = false;
    slot->job.Run([&] {
      ran = true;
      read();
      return std::shared_ptr<ipld::Node>();
    });
    return ran;
  }

  // The caller's thread: the store said it would have had to wait for the disk.
  void NoteCold() {
    cold_ = true;
    warmRun_ = 0;
  }

  // Once the store has had to wait for the disk: starts reads on the pool for the links the
  // walk will enter next while the window has room. Always: keeps the reads under way for links still
  // ahead and cancels the rest. A read kept counts against the window as one started now
  // would, so the window never holds more than its bounds.
  void Refill(const Walker& w) {
    AskAhead(w);
    std::lock_guard l(mu_);
    if (closed_) return;
    std::erase_if(retired_, [](const std::shared_ptr<Slot>& s) {
      return s->ended.load(std::memory_order_acquire);
    });
    if (!cold_ && window_.empty()) return;
    std::deque<std::shared_ptr<Slot>> next;
    uint64_t bytes = 0;
    bool full = !cold_;
    size_t seen = 0;
    w.ForEachUpcoming([&](const ipld::Link& link) {
      auto it = std::find_if(window_.begin(), window_.end(),
                             [&](const std::shared_ptr<Slot>& s) { return s->cid == link.Cid; });
      if (it != window_.end()) {
        bytes += (*it)->bytes;
        next.push_back(std::move(*it));
        window_.erase(it);
      } else if (!full) {
        if (next.size() >= kAheadBlocks || (!next.empty() && bytes + link.Size > kAheadBytes)) {
          full = true;
        } else if (auto s = Start(link.Cid, link.Size)) {
          bytes += link.Size;
          next.push_back(std::move(s));
        } else {
          full = true;  // the pool is full: the walk reads for itself
        }
      }
      // Past the window, look on only for the reads already under way.
      return !(full && window_.empty()) && ++seen < kLookFor;
    });
    for (auto& s : window_) Retire(std::move(s));
    window_ = std::move(next);
  }

  // Cancels the reads not begun, without waiting for those under way (a seek).
  void Reset() {
    std::lock_guard l(mu_);
    for (auto& s : window_) Retire(std::move(s));
    window_.clear();
  }

  // Cancels the reads not begun and waits for those under way; none starts afterwards. From
  // any thread.
  void Close() {
    std::vector<std::shared_ptr<Slot>> all;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      for (auto& s : window_) all.push_back(std::move(s));
      for (auto& s : retired_) all.push_back(std::move(s));
      window_.clear();
      retired_.clear();
    }
    for (auto& s : all) {
      s->job.Cancel(nullptr);
      s->job.Wait();
    }
  }

  // The caller's thread, once a block came over the network: asks the exchange for the blocks
  // of the next links not asked for yet (the block service skips those stored already). The
  // walk calls it at every step, entered or taken. A link's size counts the bytes of its whole
  // subtree, so an inner node ahead counts as the leaves below it. An inner node stored already
  // is looked into, its links in walk order taking its place, and one that does not fit the
  // window any more is still asked for when no leaf could be that large (its own block is
  // small): the look-ahead then runs on into the next subtree without the walk having to
  // enter it first, which cost a round trip and a window refill at every subtree's end.
  void AskAhead(const Walker& w) {
    if (!net_) return;
    std::vector<platform::cid::Cid> ask;
    size_t n = 0;
    uint64_t bytes = 0;
    auto wanted = [&](const platform::cid::Cid& c) {
      if (asked_.insert(c).second) {
        askedOrder_.push_back(c);
        ask.push_back(c);
      }
    };
    // Once the window is full the look-ahead looks on, over links in memory only, for the next
    // inner node not stored yet, and asks for it too: asked for only when the window reached
    // it, it came behind the window's leaves, when the walk had all but read them, and the
    // leaves below it were asked for only then, with nothing else left in flight (a round trip
    // and a window's worth of sending with the path idle, at every inner node's start).
    bool scanning = false;
    size_t scanned = 0;
    std::function<bool(const ipld::Link&, int)> visit = [&](const ipld::Link& link, int depth) -> bool {
      if (scanning) {
        if (++scanned > kLookFor) return false;
        // A leaf, or an inner node too small for its wait to matter.
        if (link.Size <= kNetAheadBytes) return true;
        if (depth < kNetAheadDepth) {
          if (const InnerLinks below = StoredInner(link)) {
            for (const ipld::Link& l : *below) {
              if (!visit(l, depth + 1)) return false;
            }
            return true;
          }
        }
        wanted(link.Cid);
        return false;
      }
      if (n >= kNetAheadBlocks) {
        scanning = true;
        return visit(link, depth);
      }
      if (depth < kNetAheadDepth) {
        // Held while its links are walked: the walk below may fill the memory of stored
        // blocks, which then forgets them all, this list too.
        if (const InnerLinks below = StoredInner(link)) {
          for (const ipld::Link& l : *below) {
            if (!visit(l, depth + 1)) return false;
          }
          return true;
        }
      }
      if (n > 0 && bytes + link.Size > kNetAheadBytes) {
        scanning = true;
        return visit(link, depth);
      }
      ++n;
      bytes += link.Size;
      wanted(link.Cid);
      return true;
    };
    w.ForEachUpcoming([&](const ipld::Link& link) { return visit(link, 0); });
    while (askedOrder_.size() > kNetAsked) {
      asked_.erase(askedOrder_.front());
      askedOrder_.pop_front();
    }
    if (!ask.empty()) serv_->Blocks().Prefetch(ask);
  }

 private:
  struct Slot {
    Slot(platform::cid::Cid c, uint64_t size) : cid(std::move(c)), bytes(size) {}
    const platform::cid::Cid cid;
    const uint64_t bytes;  // the link's size
    bool inMemory = false;  // written by whoever runs the job, read after it has ended
    // The node, or null when the walk must fetch it itself.
    cc::ClaimedJob<std::shared_ptr<ipld::Node>> job;
    // Nothing on the pool holds it (its handler has returned, or it was never posted).
    std::atomic<bool> ended{false};
  };

  // The links of `link`'s block when it is stored and is an inner node, else null. A raw block
  // is a leaf; a dag-pb block is an inner node when its subtree (the link's size) is larger
  // than the block itself, which only its size, not its bytes, has to tell. Stored blocks
  // looked at are remembered (an inner node's links, or that it is a leaf); the lists are
  // shared, so a walk over one outlives the memory forgetting it.
  using InnerLinks = std::shared_ptr<const std::vector<ipld::Link>>;
  InnerLinks StoredInner(const ipld::Link& link) {
    if (link.Cid.Codec() != platform::multiformats::kCodecDagProtobuf) return nullptr;
    if (auto it = inner_.find(link.Cid); it != inner_.end()) return it->second;
    auto& store = serv_->Blocks().Store();
    auto size = store.GetSizeCached(link.Cid);
    if (!size && !size.error().Is(platform::blockstore::ErrNotFound())) size = store.GetSize(link.Cid);
    // Not there yet: looked at again at the next step, when it may have come.
    if (!size) return nullptr;
    InnerLinks links;  // null: a leaf
    if (static_cast<uint64_t>(*size) < link.Size) {
      if (auto b = store.Get(link.Cid)) {
        if (auto nd = serv_->Decode(*b); nd && !(*nd)->Links().empty()) {
          links = std::make_shared<const std::vector<ipld::Link>>((*nd)->Links());
        }
      }
    }
    if (inner_.size() >= kNetInnerKept) inner_.clear();
    inner_.emplace(link.Cid, links);
    return links;
  }

  // A read ahead: from memory when the block is there (noted in the slot), else from the disk.
  static std::shared_ptr<ipld::Node> ReadLocal(DAGService& serv, Slot& slot) {
    auto& store = serv.Blocks().Store();
    auto b = store.GetCached(slot.cid);
    slot.inMemory = b.has_value();
    if (!b) b = store.Get(slot.cid);
    if (!b) return nullptr;
    auto n = serv.Decode(*b);
    return n ? std::move(*n) : nullptr;
  }

  // The block from memory, on the caller's thread; null (and, when the store would have had to
  // wait for the disk, read-ahead from here on) otherwise.
  std::shared_ptr<ipld::Node> ReadCached(const platform::cid::Cid& c) {
    auto b = serv_->Blocks().Store().GetCached(c);
    if (!b) {
      if (b.error().Is(platform::datastore::ErrNotCached())) {
        cold_ = true;
        warmRun_ = 0;
      }
      return nullptr;
    }
    auto n = serv_->Decode(*b);
    return n ? std::move(*n) : nullptr;
  }

  // The caller's thread: kWarmAgain blocks in a row read ahead from memory end the read-ahead.
  void NoteAhead(const Slot& slot) {
    if (!slot.inMemory) {
      warmRun_ = 0;
    } else if (++warmRun_ >= kWarmAgain) {
      cold_ = false;
    }
  }

  std::shared_ptr<Slot> Start(const platform::cid::Cid& c, uint64_t size) {
    auto& pool = cc::ExecutorPool::Blocking();
    cc::AsyncSemaphore* sem = pool.Admission();
    if (sem && !sem->TryAcquire()) return nullptr;
    auto slot = std::make_shared<Slot>(c, size);
    boost::asio::post(pool.Executor(), [slot, serv = serv_, sem] {
      slot->job.Run([&] { return ReadLocal(*serv, *slot); });
      slot->ended.store(true, std::memory_order_release);
      if (sem) sem->Release();
    });
    return slot;
  }

  // Under mu_: no longer wanted; kept until its handler has returned so Close can wait for it.
  void Retire(std::shared_ptr<Slot> s) {
    s->job.Cancel(nullptr);
    retired_.push_back(std::move(s));
  }

  const std::shared_ptr<DAGService> serv_;
  // Read-ahead is on: the store has had to wait for the disk. Only the reader's thread uses
  // these two.
  bool cold_ = false;
  int warmRun_ = 0;  // blocks in a row read ahead from memory
  // A block had to come over the network; the keys asked for ahead since (AskAhead). The
  // reader's thread alone uses these.
  bool net_ = false;
  std::unordered_set<platform::cid::Cid> asked_;
  std::deque<platform::cid::Cid> askedOrder_;
  // Blocks the look-ahead decoded: an inner node's links, null for a leaf.
  std::unordered_map<platform::cid::Cid, InnerLinks> inner_;
  std::mutex mu_;
  bool closed_ = false;                        // guarded by mu_
  std::deque<std::shared_ptr<Slot>> window_;  // in walk order; guarded by mu_
  std::vector<std::shared_ptr<Slot>> retired_;  // guarded by mu_
};

class dagReader final : public DagReader {
 public:
  dagReader(const cc::Context& ctx, std::shared_ptr<ipld::Node> root,
            std::shared_ptr<DAGService> serv, uint64_t size)
      : size_(size), rootNode_(std::move(root)), serv_(std::move(serv)) {
    auto [c, cancel] = cc::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    newWalker();
  }
  ~dagReader() override {
    cancel_();
    ahead_.Close();
  }

  Result<void> Close() override {
    cancel_();
    ahead_.Close();
    return {};
  }

  uint64_t Size() const override { return size_; }

  ReadResult Read(std::span<uint8_t> buf) override { return CtxReadFull(ctx_, buf); }

  ReadResult CtxReadFull(const cc::Context& ctx, std::span<uint8_t> buf) override {
    walker_->SetContext(ctx);
    size_t n = 0;
    if (current_) {
      n = readNodeDataBuffer(buf);
      if (n == buf.size()) return {n, std::nullopt};
    }
    // Leaves that fit in what is left of `buf` may be read straight into it (takeLeaf).
    Into into{&ctx, buf, &n};
    into_ = &into;
    struct Done {
      Into*& p;
      ~Done() { p = nullptr; }
    } done{into_};
    auto r = walker_->Iterate([&](const ipld::Node& node) -> Result<void> {
      ahead_.Refill(*walker_);
      if (!node.Links().empty()) return {};
      if (auto s = saveNodeData(node); !s) return s;
      n += readNodeDataBuffer(buf.subspan(n));
      if (n == buf.size()) walker_->Pause();
      return {};
    });
    if (!r) return {n, r.error().Is(platform::dag::ErrEndOfDag()) ? ErrEOF() : r.error()};
    return {n, std::nullopt};
  }

  Result<size_t> SendFile(FileSink& sink, size_t max) override {
    // A leaf already under way is Read's, as is everything once a leaf could not be sent.
    if (current_ || max == 0 || noFiles_) return size_t{0};
    walker_->SetContext(ctx_);
    Send send{&sink, max};
    send_ = &send;
    struct Done {
      Send*& p;
      ~Done() { p = nullptr; }
    } done{send_};
    auto r = walker_->Iterate([&](const ipld::Node& node) -> Result<void> {
      ahead_.Refill(*walker_);
      if (!node.Links().empty()) return {};
      // A leaf the walk had to fetch itself: its bytes wait for Read.
      if (auto s = saveNodeData(node); !s) return s;
      walker_->Pause();
      return {};
    });
    if (send.failed) return std::unexpected(*send.failed);
    if (!r && !r.error().Is(platform::dag::ErrEndOfDag())) return std::unexpected(r.error());
    return send.sent;
  }

  std::pair<int64_t, std::optional<Error>> WriteTo(Writer& w) override {
    walker_->SetContext(ctx_);
    int64_t written = 0;
    if (current_) {
      auto r = writeNodeDataBuffer(w);
      if (!r) return {written, r.error()};
      written += *r;
    }
    auto r = walker_->Iterate([&](const ipld::Node& node) -> Result<void> {
      ahead_.Refill(*walker_);
      if (!node.Links().empty()) return {};
      if (auto s = saveNodeData(node); !s) return s;
      auto wr = writeNodeDataBuffer(w);
      if (!wr) return std::unexpected(wr.error());
      written += *wr;
      return {};
    });
    if (!r && !r.error().Is(platform::dag::ErrEndOfDag())) return {written, r.error()};
    return {written, std::nullopt};
  }

  SeekResult Seek(int64_t offset, int whence) override {
    switch (whence) {
      case 0: {
        if (offset < 0) return {offset_, Error("invalid offset")};
        if (offset == offset_) return {offset_, std::nullopt};
        resetPosition();
        if (offset == 0) return {0, std::nullopt};
        walker_->SetContext(ctx_);
        uint64_t left = static_cast<uint64_t>(offset);
        auto r = walker_->Seek([&](const ipld::Node& node) -> Result<void> {
          auto links = node.Links();
          if (!links.empty()) {
            auto fsn = fs::ExtractFSNode(node);
            if (!fsn) return std::unexpected(fsn.error());
            if (fsn->NumChildren() != links.size()) return std::unexpected(ErrSeekNotSupported());
            for (;;) {
              uint64_t bs = fsn->BlockSize(walker_->ActiveChildIndex());
              if (left < bs) break;
              left -= bs;
              if (!walker_->NextChild()) break;
            }
            return {};
          }
          if (auto s = saveNodeData(node); !s) return s;
          current_->pos = static_cast<size_t>(std::min<uint64_t>(left, current_->data.size()));
          return {};
        });
        if (!r) return {0, r.error()};
        ahead_.Refill(*walker_);
        offset_ = offset;
        return {offset_, std::nullopt};
      }
      case 1:
        if (offset == 0) return {offset_, std::nullopt};
        return Seek(offset_ + offset, 0);
      case 2:
        return Seek(static_cast<int64_t>(size_) + offset, 0);
      default:
        return {0, Error("invalid whence")};
    }
  }

 private:
  // The leaf being read: a slice of the block it came from (no copy of its bytes).
  struct Pending {
    platform::SharedBytes data;
    size_t pos = 0;
  };

  size_t readNodeDataBuffer(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), current_->data.size() - current_->pos);
    if (n > 0) std::memcpy(out.data(), current_->data.data() + current_->pos, n);
    current_->pos += n;
    if (current_->pos >= current_->data.size()) current_.reset();
    offset_ += static_cast<int64_t>(n);
    return n;
  }

  Result<size_t> writeNodeDataBuffer(Writer& w) {
    ByteView rest = current_->data.View().subspan(current_->pos);
    if (auto r = w.Write(rest); !r) return std::unexpected(r.error());
    current_.reset();
    offset_ += static_cast<int64_t>(rest.size());
    return rest.size();
  }

  Result<void> saveNodeData(const ipld::Node& node) {
    auto d = fs::ReadUnixFSNodeDataShared(node);
    if (!d) return std::unexpected(d.error());
    current_ = Pending{std::move(*d), 0};
    return {};
  }

  void resetPosition() {
    current_.reset();
    offset_ = 0;
    ahead_.Reset();
    newWalker();
  }

  void newWalker() {
    walker_ = std::make_unique<Walker>(rootNode_, serv_, ctx_);
    walker_->SetFetch([this](const cc::Context& ctx, const platform::cid::Cid& c) {
      return ahead_.Fetch(ctx, c);
    });
    walker_->SetTake([this](const ipld::Link& l) {
      if (!takeLeaf(l)) return false;
      // A leaf taken from memory moves the walk on as one it entered does: the wants ahead must
      // move with it. Left to the entered nodes alone, a window of leaves that all came in
      // was read out without a want sent, and the walk then stood at the next leaf for a whole
      // round trip and a window's transfer, window after window.
      ahead_.AskAhead(*walker_);
      return true;
    });
  }

  // The caller's buffer during CtxReadFull: `*n` bytes of `buf` are filled.
  struct Into {
    const cc::Context* ctx;
    std::span<uint8_t> buf;
    size_t* n;
  };

  // A leaf whose block lies in memory, read straight from the store into the caller's buffer:
  // no buffer of its own, no node decoded and no second copy. Only a block of exactly the
  // shape the leaf's decoding would accept is taken, with its file bytes in one piece, and only
  // when every byte of them fits: the store lays the framing before and after them into small
  // buffers of ours, checked here byte for byte, and makes every check it makes for Get (the
  // hash, with HashOnRead) before it answers. Anything else (a block on disk or missing, one of
  // another shape or size, an inner node, a reader reading ahead or closed) is left to the walk,
  // which then meets exactly what it would have met: bytes laid in the buffer past the count
  // returned mean nothing to the caller.
  bool takeLeaf(const ipld::Link& link) {
    if (send_) return sendLeaf(link);
    if (!into_ || into_->ctx->Err()) return false;
    std::span<uint8_t> room = into_->buf.subspan(*into_->n);
    auto shape = LeafShape::Of(link);
    if (!shape || shape->data > room.size()) return false;
    uint8_t head[LeafShape::kMaxHead];
    uint8_t tail[LeafShape::kMaxTail];
    std::span<uint8_t> pieces[3];
    size_t np = 0;
    if (shape->head > 0) pieces[np++] = std::span<uint8_t>(head, shape->head);
    pieces[np++] = room.first(shape->data);
    if (shape->tail > 0) pieces[np++] = std::span<uint8_t>(tail, shape->tail);
    Result<uint64_t> got = std::unexpected(platform::datastore::ErrNotCached());
    if (!ahead_.ReadOwn([&] {
          got = serv_->Blocks().Store().GetCachedInto(link.Cid, std::span(pieces, np));
        })) {
      return false;
    }
    if (!got) {
      if (got.error().Is(platform::datastore::ErrNotCached())) ahead_.NoteCold();
      return false;
    }
    if (*got != shape->head + shape->data + shape->tail || !shape->Frames(head, tail)) return false;
    *into_->n += shape->data;
    offset_ += static_cast<int64_t>(shape->data);
    if (*into_->n == into_->buf.size()) walker_->Pause();
    return true;
  }

  // SendFile's sink and what it has handed on.
  struct Send {
    FileSink* sink;
    size_t max;
    size_t sent = 0;
    std::optional<Error> failed;
  };

  // A leaf whose block file the page cache holds, handed to the sink from the file: the shape
  // and framing checks of takeLeaf, made on the file's own bytes, and the store's checks
  // (OpenCachedFile refuses what it would have to hash). Anything else is left to the walk.
  // A failing sink ends the walk there: the bytes may be partly out.
  bool sendLeaf(const ipld::Link& link) {
    if (ctx_.Err()) return false;
    auto shape = LeafShape::Of(link);
    if (!shape || shape->data > send_->max - send_->sent) return false;
    std::optional<platform::datastore::ValueFile> file;
    if (!ahead_.ReadOwn([&] {
          if (auto f = serv_->Blocks().Store().OpenCachedFile(link.Cid)) file = std::move(*f);
        })) {
      noFiles_ = true;
      return false;
    }
    if (!file) {
      // A store without block files, or a file not in memory: Read serves this reader from here
      // on, straight into the caller's buffer or reading ahead from the disk as it always did,
      // at the cost of one leaf read the walk's way here.
      noFiles_ = true;
      return false;
    }
    if (file->Size() != shape->head + shape->data + shape->tail) return false;
    if (shape->pb) {
      uint8_t head[LeafShape::kMaxHead];
      uint8_t tail[LeafShape::kMaxTail];
      const auto at = file->Offset();
      if (!PreadAll(file->Fd(), head, shape->head, at) ||
          !PreadAll(file->Fd(), tail, shape->tail,
                    at + static_cast<int64_t>(shape->head + shape->data)) ||
          !shape->Frames(head, tail)) {
        return false;
      }
    }
    if (auto w = send_->sink->WriteFile(file->Fd(), file->Offset() + static_cast<int64_t>(shape->head),
                                        shape->data);
        !w) {
      send_->failed = w.error();
      walker_->Pause();
      return true;
    }
    send_->sent += shape->data;
    offset_ += static_cast<int64_t>(shape->data);
    if (send_->sent == send_->max) walker_->Pause();
    return true;
  }

  static bool PreadAll(int fd, uint8_t* buf, size_t n, int64_t at) {
    while (n > 0) {
      ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
      at += got;
    }
    return true;
  }

  // Where the file bytes lie in the block of a leaf, guessed from the link to it: a raw leaf is
  // its bytes; a dag-pb leaf as the importer writes it is a node with only a Data field, which
  // holds a UnixFS record of a type (File or Raw), the bytes and a file size equal to their
  // count, in that order and nothing else. The link's size is the block's then, which gives the
  // count; the framing laid around the bytes is compared with what that count makes.
  struct LeafShape {
    static constexpr size_t kMaxHead = 1 + 10 + 2 + 1 + 10;
    static constexpr size_t kMaxTail = 1 + 10;
    bool pb = false;
    size_t head = 0, data = 0, tail = 0;

    static std::optional<LeafShape> Of(const ipld::Link& link) {
      namespace mf = platform::multiformats;
      using platform::encoding::UvarintSize;
      const uint64_t codec = link.Cid.Codec();
      if (codec == mf::kCodecRaw) return LeafShape{false, 0, static_cast<size_t>(link.Size), 0};
      if (codec != mf::kCodecDagProtobuf || link.Size < 9) return std::nullopt;
      // The framing grows by a byte at each varint length step: a few counts to try.
      for (uint64_t d = link.Size > 32 ? link.Size - 32 : 0; d < link.Size; ++d) {
        LeafShape s{true, 0, static_cast<size_t>(d), 1 + UvarintSize(d)};
        const uint64_t record = 2 + 1 + UvarintSize(d) + d + s.tail;
        s.head = 1 + UvarintSize(record) + 2 + 1 + UvarintSize(d);
        if (s.head + d + s.tail == link.Size) return s;
      }
      return std::nullopt;
    }

    // Whether the framing laid out is the one of a leaf with `data` file bytes.
    bool Frames(const uint8_t* h, const uint8_t* t) const {
      if (!pb) return true;
      using platform::encoding::PutUvarint;
      using platform::encoding::UvarintSize;
      Bytes want;
      want.reserve(kMaxHead + kMaxTail);
      want.push_back(0x0a);  // the node's Data field
      PutUvarint(want, 2 + 1 + UvarintSize(data) + data + tail);
      const size_t type = want.size() + 1;
      want.insert(want.end(), {0x08, 0x02, 0x12});  // a type, then the bytes
      PutUvarint(want, data);
      if (want.size() != head) return false;
      want.push_back(0x18);  // the file size after them
      PutUvarint(want, data);
      if (want.size() != head + tail) return false;
      // File or Raw: both read as their bytes.
      if (h[type] != static_cast<uint8_t>(fs::TFile) && h[type] != static_cast<uint8_t>(fs::TRaw)) {
        return false;
      }
      return std::memcmp(h, want.data(), type) == 0 &&
             std::memcmp(h + type + 1, want.data() + type + 1, head - type - 1) == 0 &&
             std::memcmp(t, want.data() + head, tail) == 0;
    }
  };

  std::unique_ptr<Walker> walker_;
  Into* into_ = nullptr;  // set while CtxReadFull runs
  Send* send_ = nullptr;  // set while SendFile runs
  bool noFiles_ = false;  // a leaf could not be sent from its file: SendFile leaves all to Read
  std::optional<Pending> current_;
  uint64_t size_;
  int64_t offset_ = 0;
  std::shared_ptr<ipld::Node> rootNode_;
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<DAGService> serv_;
  ReadAhead ahead_{serv_};
};

}  // namespace

Result<std::unique_ptr<DagReader>> NewDagReader(const cc::Context& ctx,
                                                const std::shared_ptr<ipld::Node>& n,
                                                std::shared_ptr<DAGService> serv) {
  uint64_t size = 0;
  if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(n)) {
    auto fsn = fs::FSNodeFromBytes(pn->Data());
    if (!fsn) return std::unexpected(fsn.error());
    switch (fsn->Type()) {
      case fs::TRaw:
      case fs::TFile:
        size = fsn->FileSize();
        break;
      case fs::TDirectory:
      case fs::THAMTShard:
        return std::unexpected(ErrIsDir());
      case fs::TMetadata: {
        auto links = pn->Links();
        if (links.empty()) return platform::Err("incorrectly formatted metadata object");
        auto child = serv->Get(ctx, links[0].Cid);
        if (!child) return std::unexpected(child.error());
        if (!std::dynamic_pointer_cast<ipld::ProtoNode>(*child)) {
          return std::unexpected(ipld::ErrNotProtobuf());
        }
        return NewDagReader(ctx, *child, std::move(serv));
      }
      case fs::TSymlink:
        return std::unexpected(ErrCantReadSymlinks());
      default:
        return std::unexpected(fs::ErrUnrecognizedType());
    }
  } else if (auto rn = std::dynamic_pointer_cast<ipld::RawNode>(n)) {
    size = rn->Data().size();
  } else if (fs::IsRawNode(*n)) {
    size = n->RawData().size();
  } else {
    return std::unexpected(ErrUnkownNodeType());
  }
  return std::unique_ptr<DagReader>(new dagReader(ctx, n, std::move(serv), size));
}

Result<ipld::ResolvedLink> ResolveUnixfsOnce(const cc::Context& ctx,
                                             std::shared_ptr<DAGService> ds,
                                             const std::shared_ptr<ipld::Node>& nd,
                                             const std::vector<std::string>& names,
                                             std::vector<platform::cid::Cid>* read) {
  if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(nd)) {
    auto fsn = fs::FSNodeFromBytes(pn->Data());
    if (fsn && fsn->Type() == fs::THAMTShard) {
      // Looking a name up loads shard nodes only; nothing is written through the service.
      auto s = hamt::Shard::NewHamtFromDag(std::move(ds), nd);
      if (!s) return std::unexpected(s.error());
      auto l = (*s)->Find(ctx, names.at(0), read);
      if (!l) return std::unexpected(l.error());
      return ipld::ResolvedLink{*l, std::vector<std::string>(names.begin() + 1, names.end())};
    }
  }
  return nd->ResolveLink(names);
}

}  // namespace ipfs::unixfs::io
