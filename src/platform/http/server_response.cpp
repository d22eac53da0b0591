// Response writing: the head, a body held back, chunked or sent from a file, the trailer, and
// the plain answers the server gives itself to requests it refuses.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/http/ascii.h"
#include "platform/http/internal/conn_response_writer.h"
#include "platform/http/internal/socket_io.h"

namespace platform::http::internal {
namespace {

// Output kept back before the head is sent, so that small replies get a Content-Length and go
// out in one write.
constexpr size_t kBufferBeforeChunking = 4096;

// A header or trailer field whose name or value holds a line break would split the response
// and let whoever chose the text write fields of their own; such a field is not sent.
bool SplitsLine(std::string_view name, std::string_view value) {
  return HasLineBreak(name) || HasLineBreak(value);
}

// The line that opens a chunk of `n` bytes: its size in hex and a line break.
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(size_t n)
      : len_(static_cast<size_t>(std::snprintf(text_, sizeof text_, "%zx\r\n", n))) {}
  char* data() { return text_; }
  size_t size() const { return len_; }
  std::string_view view() const { return {text_, len_}; }

 private:
  char text_[20];
  size_t len_;
};

// The last chunk with the trailer fields and the blank line that ends a chunked body.
std::string LastChunk(const Headers& trailers) {
  std::string last = "0\r\n";
  for (const auto& [k, v] : trailers.Fields()) {
    if (!SplitsLine(k, v)) last += k + ": " + v + "\r\n";
  }
  last += "\r\n";
  return last;
}

// The Date header value, computed once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

// The media type of a body that came without one: HTML, binary or plain text.
std::string_view SniffContentType(std::string_view data) {
  std::string_view s = data.substr(0, 512);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  std::string_view rest = s.substr(i);
  static constexpr std::string_view kHtml[] = {"<!doctype html", "<html", "<head", "<body",
                                               "<script", "<title", "<div", "<p", "<a", "<h1"};
  for (auto tag : kHtml) {
    if (rest.size() > tag.size() && EqualFold(rest.substr(0, tag.size()), tag) &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("{") || rest.starts_with("[")) return "text/plain; charset=utf-8";
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// sendfile has no MSG_NOSIGNAL: to a peer that went away it raises SIGPIPE, which would end the
// process. While one of these lives, SIGPIPE is blocked on this thread, and one raised meanwhile
// is taken off the thread before the old mask comes back; the call fails with EPIPE instead.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Sends `n` bytes of the regular file `file` from `offset` on the socket, each wait for room
// bounded by `timeout` as WriteAll's are.
Result<void> SendFileAll(int sock, int file, int64_t offset, size_t n, std::chrono::milliseconds timeout) {
  SigpipeBlocked no_sigpipe;
  off_t at = static_cast<off_t>(offset);
  while (n > 0) {
    ssize_t sent = ::sendfile(sock, file, &at, n);
    if (sent > 0) {
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0) return Err("write: the file ended early");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
      switch (WaitReady(sock, POLLOUT, deadline)) {
        case WaitResult::kReady: continue;
        case WaitResult::kTimeout: return Err("write: i/o timeout");
        default: return Err(std::string("write: ") + std::strerror(errno));
      }
    }
    return Err(std::string("write: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace

void ConnResponseWriter::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_header_ = header_;
  // A handler that asks for "Connection: close" (say, because it left the request body
  // unread) gets it: the answer says so and the connection ends after it.
  for (const auto& v : sent_header_.Values("Connection")) {
    for (const auto& token : SplitList(v)) {
      if (EqualFold(token, "close")) close_after_ = true;
    }
  }
  if (auto cl = sent_header_.Find("Content-Length")) {
    char* end = nullptr;
    long long v = std::strtoll(cl->c_str(), &end, 10);
    if (end && *end == '\0' && !cl->empty() && v >= 0) {
      declared_length_ = v;
    } else {
      sent_header_.Del("Content-Length");
    }
  }
}

Result<void> ConnResponseWriter::Write(std::string_view data) {
  if (hijacked_) return Err("http: connection has been hijacked");
  if (broken_) return Err("http: connection broken");
  WriteHeader(200);
  if (data.empty()) return {};
  if (!BodyAllowed(status_)) return Err("http: request method or response status code does not allow body");
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
    return Err("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  if (head_request_) return {};
  if (!head_sent_) {
    if (sniff_.empty() && !sent_header_.Has("Content-Type")) sniff_ = SniffContentType(data);
    // A body that comes whole in one piece of its declared length goes out with the head as it
    // is, without a copy: nothing a handler does afterwards changes either (the head was fixed at
    // WriteHeader, and trailers go only with a chunked body).
    if (pending_.empty() && written_ == declared_length_) return SendHeadAndPending(false, data);
    pending_.append(data);
    if (pending_.size() <= kBufferBeforeChunking) return {};
    return SendHeadAndPending(false);
  }
  return SendBody(data);
}

Result<void> ConnResponseWriter::WriteFile(int fd, int64_t offset, size_t n) {
  if (hijacked_ || broken_ || head_request_ || n == 0) return CopyFileTo(*this, fd, offset, n);
  WriteHeader(200);
  if (!head_sent_ && (pending_.size() + n <= kBufferBeforeChunking || !sent_header_.Has("Content-Type"))) {
    return CopyFileTo(*this, fd, offset, n);
  }
  if (!BodyAllowed(status_)) return Err("http: request method or response status code does not allow body");
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(n) > declared_length_) {
    return Err("http: wrote more than the declared Content-Length");
  }
  if (!head_sent_) {
    if (auto r = SendHeadAndPending(false); !r) return r;
  }
  written_ += static_cast<int64_t>(n);
  Result<void> r;
  if (chunked_) {
    r = WriteAll(Fd(), ChunkSizeLine(n).view(), opt_.write_timeout);
    if (r) r = SendFileAll(Fd(), fd, offset, n, opt_.write_timeout);
    if (r) r = WriteAll(Fd(), "\r\n", opt_.write_timeout);
  } else {
    r = SendFileAll(Fd(), fd, offset, n, opt_.write_timeout);
  }
  if (!r) broken_ = true;
  return r;
}

Result<void> ConnResponseWriter::Flush() {
  if (hijacked_) return {};
  if (broken_) return Err("http: connection broken");
  WriteHeader(200);
  if (!head_sent_) return SendHeadAndPending(false);
  return {};
}

void ConnResponseWriter::SetTrailer(std::string_view name, std::string_view value) {
  trailers_.Set(CanonicalKey(name), value);
}

bool ConnResponseWriter::Finish() {
  if (hijacked_) return false;
  if (broken_) return false;
  WriteHeader(200);
  // Trailer names announced through the "Trailer" header take the values the handler left in
  // the header map, as Go does.
  for (const auto& declared : sent_header_.Values("Trailer")) {
    for (const auto& name : SplitList(declared)) {
      if (!trailers_.Has(name)) {
        if (auto v = header_.Find(name); v && !sent_header_.Has(name)) trailers_.Set(name, *v);
      }
    }
  }
  if (!head_sent_) {
    if (!SendHeadAndPending(true)) return false;
  } else if (chunked_) {
    if (!WriteAll(Fd(), LastChunk(trailers_), opt_.write_timeout)) return false;
  }
  if (declared_length_ >= 0 && written_ < declared_length_ && !head_request_) return false;
  return keep_alive_ && !close_after_;
}

Result<void> ConnResponseWriter::SendHeadAndPending(bool final, std::string_view tail) {
  head_sent_ = true;
  if (closing_.load()) keep_alive_ = false;  // the server is shutting down
  // An answer given before "100 Continue" went out: the client never sent its body, and the
  // connection ends after the answer (the client cannot know where a body would end), so the
  // answer says so.
  if (body_ && body_->ContinuePending()) keep_alive_ = false;
  // Nor is the rest of a body read that the server will not drain after the answer.
  if (body_ && body_->EndsConnection()) keep_alive_ = false;
  const bool body_ok = BodyAllowed(status_);
  std::string head;
  head.reserve(256 + pending_.size());
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  head += StatusText(status_);
  head += "\r\n";
  bool has_date = false;
  for (const auto& [k, v] : sent_header_.Fields()) {
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    if (!body_ok && EqualFold(k, "Content-Length")) continue;
    if (EqualFold(k, "Date")) has_date = true;
    if (SplitsLine(k, v)) continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (!has_date) {
    head += "Date: ";
    head += HttpDate();
    head += "\r\n";
  }
  if (body_ok && !sent_header_.Has("Content-Type") && written_ > 0) {
    head += "Content-Type: ";
    head += sniff_.empty() ? std::string_view("text/plain; charset=utf-8") : sniff_;
    head += "\r\n";
  }
  if (body_ok && declared_length_ < 0) {
    if (final && trailers_.Empty()) {
      head += "Content-Length: ";
      head += std::to_string(written_);
      head += "\r\n";
    } else if (http10_) {
      close_after_ = true;  // an HTTP/1.0 body without length ends at close
      conn_->ends_at_close.store(true);
    } else {
      chunked_ = true;
      head += "Transfer-Encoding: chunked\r\n";
      if (!trailers_.Empty() && !sent_header_.Has("Trailer")) {
        std::string names;
        for (const auto& [k, v] : trailers_.Fields()) {
          if (!SplitsLine(k, v)) names += (names.empty() ? "" : ", ") + k;
        }
        head += "Trailer: " + names + "\r\n";
      }
    }
  }
  if (!keep_alive_ || close_after_) {
    head += "Connection: close\r\n";
  } else if (http10_) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  std::string body = std::exchange(pending_, std::string());
  Result<void> r;
  if (chunked_) {
    body.append(tail);
    head += FrameChunk(body);
    if (final) {
      head += LastChunk(trailers_);
      chunked_ = false;  // already terminated
    }
    r = WriteAll(Fd(), head, opt_.write_timeout);
  } else {
    iovec iov[3] = {{head.data(), head.size()},
                    {body.data(), body.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
    r = WriteAll(Fd(), iov, 3, opt_.write_timeout);
  }
  if (!r) broken_ = true;
  return r;
}

std::string ConnResponseWriter::FrameChunk(std::string_view data) {
  if (data.empty()) return {};
  std::string out(ChunkSizeLine(data.size()).view());
  out.append(data);
  out += "\r\n";
  return out;
}

Result<void> ConnResponseWriter::SendBody(std::string_view data) {
  Result<void> r;
  if (chunked_) {
    ChunkSizeLine size(data.size());
    char crlf[] = "\r\n";
    iovec iov[3] = {{size.data(), size.size()},
                    {const_cast<char*>(data.data()), data.size()},
                    {crlf, 2}};
    r = WriteAll(Fd(), iov, 3, opt_.write_timeout);
  } else {
    r = WriteAll(Fd(), data, opt_.write_timeout);
  }
  if (!r) broken_ = true;
  return r;
}

void SendPlainError(int fd, int status, std::chrono::milliseconds timeout) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  (void)WriteAll(fd, out, timeout);
}

}  // namespace platform::http::internal
