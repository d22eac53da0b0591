#include "ipfs/log/writer/writer.h"

namespace ipfs::log::writer {

const Error& errDeadWriter() {
  static const auto* e = new Error("writer is dead");
  return *e;
}

namespace {
constexpr size_t kMsgSync = 64;
}

namespace detail {

// One destination: the distribution thread hands it records with Write; its own thread writes
// them out in order. The record at the front of the queue is the one on offer to the writing
// thread and does not count toward the backlog; everything behind it does.
class bufWriter {
 public:
  explicit bufWriter(std::shared_ptr<WriteCloser> w) : writer_(std::move(w)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~bufWriter() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Called only by the distribution thread.
  Result<size_t> Write(const std::string& msg) {
    std::lock_guard l(mu_);
    if (dead_) {
      stop_ = true;
      cv_.notify_all();
      return std::unexpected(errDeadWriter());
    }
    if (!queue_.empty()) {
      backlog_ += msg.size();
      if (backlog_ > MaxWriterBuffer) {
        // Too far behind: give the destination up; what waits for it is lost.
        dieLocked();
        queue_.clear();
        backlog_ = 0;
        return msg.size();
      }
    }
    queue_.push_back(msg);
    cv_.notify_all();
    return msg.size();
  }

  void doClose() {
    std::lock_guard l(mu_);
    (void)writer_->Close();
  }

 private:
  void loop() {
    for (;;) {
      std::string msg;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || (!dead_ && !queue_.empty()); });
        if (stop_ || dead_) return;
        msg = std::move(queue_.front());
        queue_.pop_front();
        // The next record, if any, is now on offer and leaves the backlog.
        if (!queue_.empty()) backlog_ -= queue_.front().size();
      }
      auto r = writer_->Write(msg);
      if (!r) {
        std::lock_guard l(mu_);
        dieLocked();
        return;
      }
    }
  }

  void dieLocked() {
    if (!dead_) {
      dead_ = true;
      (void)writer_->Close();
    }
    queue_.clear();
    cv_.notify_all();
  }

  std::shared_ptr<WriteCloser> writer_;
  std::mutex mu_;  // the death lock: guards everything below and every Close
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t backlog_ = 0;
  bool dead_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace detail

MirrorWriter::MirrorWriter() { thread_ = std::thread([this] { logRoutine(); }); }

MirrorWriter::~MirrorWriter() {
  Close();
  thread_.join();
}

size_t MirrorWriter::Write(std::string_view data) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || queued_records_ < kMsgSync; });
  if (closed_) return data.size();
  queue_.emplace_back(std::string(data));
  ++queued_records_;
  cv_.notify_all();
  return data.size();
}

void MirrorWriter::AddWriter(std::shared_ptr<WriteCloser> w) {
  auto req = std::make_shared<AddRequest>();
  req->w = std::move(w);
  std::unique_lock l(mu_);
  if (closed_) {
    (void)req->w->Close();
    return;
  }
  queue_.emplace_back(req);
  cv_.notify_all();
  cv_.wait(l, [&] { return req->done; });
}

void MirrorWriter::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void MirrorWriter::logRoutine() {
  for (;;) {
    Item item;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed and drained
      item = std::move(queue_.front());
      queue_.pop_front();
      if (std::holds_alternative<std::string>(item)) {
        --queued_records_;
        cv_.notify_all();  // a producer may be waiting for room
      }
    }
    if (auto* req = std::get_if<std::shared_ptr<AddRequest>>(&item)) {
      writers_.push_back(std::make_unique<detail::bufWriter>((*req)->w));
      active_.store(1);
      {
        std::lock_guard l(mu_);
        (*req)->done = true;
      }
      cv_.notify_all();
    } else {
      broadcastMessage(std::get<std::string>(item));
    }
  }
  // doClose: every destination still attached is closed.
  for (auto& w : writers_) w->doClose();
  writers_.clear();
  // Attachment requests that raced with Close must not wait for ever.
  std::lock_guard l(mu_);
  for (auto& it : queue_) {
    if (auto* req = std::get_if<std::shared_ptr<AddRequest>>(&it)) {
      (void)(*req)->w->Close();
      (*req)->done = true;
    }
  }
  queue_.clear();
  cv_.notify_all();
}

void MirrorWriter::broadcastMessage(const std::string& msg) {
  bool cleared = false;
  for (auto& w : writers_) {
    if (!w->Write(msg)) {
      w.reset();  // joins its thread
      cleared = true;
    }
  }
  if (!cleared) return;
  // clearDeadWriters
  std::erase_if(writers_, [](const auto& w) { return w == nullptr; });
  if (writers_.empty()) active_.store(0);
}

MirrorWriter& WriterGroup() {
  static MirrorWriter w;
  return w;
}

}  // namespace ipfs::log::writer
