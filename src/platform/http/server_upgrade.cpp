// The upgrade path: a handler takes its connection over (a websocket, an answer that waits),
// and may give it back to the server between requests.
#include <sys/epoll.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/http/internal/conn_response_writer.h"
#include "platform/http/internal/server_impl.h"

namespace platform::http::internal {
namespace {

class HijackedConnImpl final : public HijackedConn {
 public:
  HijackedConnImpl(std::shared_ptr<Conn> conn, std::string buffered, std::weak_ptr<ConnHome> home,
                   std::shared_ptr<void> place)
      : conn_(std::move(conn)), buffered_(std::move(buffered)), home_(std::move(home)), place_(std::move(place)) {}
  ~HijackedConnImpl() override { conn_->Close(); }
  int Fd() const override { return conn_->fd; }
  std::string TakeBuffered() override { return std::exchange(buffered_, std::string()); }
  std::shared_ptr<void> Hold() const { return place_; }
  Result<void> Resume() {
    // Bytes of a next request already taken from the socket would be lost to the server.
    if (!buffered_.empty()) return Err("http: bytes of a next request were taken");
    auto home = home_.lock();
    if (!home) return Err("http: the server has stopped");
    int fd;
    {
      std::lock_guard lock(conn_->fd_mu);
      fd = std::exchange(conn_->fd, -1);
    }
    if (fd < 0) return Err("http: the connection is closed");
    if (!home->Readmit(fd)) {
      std::lock_guard lock(conn_->fd_mu);
      conn_->fd = fd;
      return Err("http: the server is stopping");
    }
    place_.reset();
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::string buffered_;
  std::weak_ptr<ConnHome> home_;
  std::shared_ptr<void> place_;
};

}  // namespace

Result<std::unique_ptr<HijackedConn>> ConnResponseWriter::Hijack() {
  if (hijacked_) return Err("http: connection has been hijacked");
  if (status_ != 0) return Err("http: cannot hijack after the response has started");
  // Taken before anything changes: without memory for it the connection stays the server's.
  std::shared_ptr<void> place = home_.HoldPlace(*conn_);
  hijacked_ = true;
  // The connection leaves the server's event set now, while its descriptor is surely still
  // its own: the new owner may close it and the number be reused.
  ::epoll_ctl(conn_->shard->epfd, EPOLL_CTL_DEL, conn_->fd, nullptr);
  // Its hang-up watch goes too: a new owner that gives it back before this handler returns
  // has it registered again as a new connection.
  home_.Unwatch(conn_->fd);
  std::string rest = in_.substr(in_pos_);
  in_.clear();
  in_pos_ = 0;
  return std::unique_ptr<HijackedConn>(
      std::make_unique<HijackedConnImpl>(conn_, std::move(rest), home_.Weak(), std::move(place)));
}

}  // namespace platform::http::internal

namespace platform::http {

using internal::HijackedConnImpl;

std::shared_ptr<void> Server::Impl::HoldPlace(Conn& conn) {
  // The token frees the place when the last owner lets it go, whichever thread that is.
  struct Place {
    std::weak_ptr<Impl> server;
    ~Place() {
      if (auto s = server.lock()) s->FreePlace();
    }
  };
  auto place = std::make_shared<Place>();
  place->server = weak_from_this();
  std::lock_guard lock(mu);
  // In one step, so that the connection is never counted twice (which would refuse a new one
  // below the cap) nor not at all.
  if (conns.erase(conn.id) > 0) --conn.shard->conns;
  ++hijacked;
  cv.notify_all();
  return place;
}

void Server::Impl::FreePlace() {
  bool was_full;
  {
    std::lock_guard lock(mu);
    was_full = Held() >= opt.max_connections;
    if (hijacked > 0) --hijacked;
    cv.notify_all();
  }
  if (was_full) {
    uint64_t one = 1;
    (void)!::write(reap_fd, &one, sizeof one);
  }
}

bool Server::Impl::Readmit(int fd) { return Admit(fd, true); }

std::shared_ptr<void> HoldPlace(const HijackedConn& conn) {
  auto* own = dynamic_cast<const HijackedConnImpl*>(&conn);
  return own ? own->Hold() : nullptr;
}

Result<void> Resume(HijackedConn& conn) {
  auto* own = dynamic_cast<HijackedConnImpl*>(&conn);
  if (!own) return Err("http: the connection was not taken from a server");
  return own->Resume();
}

}  // namespace platform::http
