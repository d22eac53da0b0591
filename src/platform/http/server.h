// An HTTP/1.1 server. Connections wait in an event set (epoll) while they have nothing to
// serve, holding no thread: an idle keep-alive connection, or a client that sends its head a
// few bytes at a time, costs a descriptor and a little memory. The server has one event set
// per core, and each new connection joins the set with the fewest. When a request's bytes
// arrive, a thread of that set takes the connection, parses the head and runs the handler
// itself, then puts the connection back. A set gets its thread with its first connection, so
// the pool grows to the machine's size as connections need it; requests beyond it wait their
// turn. A set's thread ends once the set has had no connection for a while. A handler may still block — read a slow body, stream a long response, hold a websocket
// — without stalling other clients: when every thread of a set has been held by its handler
// for a while and a connection of the set waits, the set gets another thread (at most
// `max_connections` in all), which ends again once idle. Every thread is owned and joined by
// the server. Requests on one connection are served one after another (keep-alive and
// pipelining).
//
// A handler that throws drops only its own connection: the exception is logged through
// `error_log` and the connection is closed without a further answer. A failure elsewhere in
// the server's threads (a thread that cannot be started, a throwing `error_log`) drops at most
// the connection concerned; it never ends the process. Heads over
// `max_header_bytes` get 431, bodies over `max_body_bytes` 413, malformed requests (two Host
// fields among them) 400, each followed by closing the connection. Out of descriptors, the
// acceptor backs off and goes on.
//
// Listen, Port, Address, Wait and Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// Every wait on a client has a limit by default, so a client that stops sending or reading
// cannot hold a connection (or, inside a handler, its thread) for good. Each limit may be set to 0 to turn it
// off; only a caller that bounds its connections some other way should do so.
struct ServerOptions {
  // Largest request head (request line and header fields).
  uint32_t max_header_bytes = 1 << 20;
  // Largest request body; 0 for no limit.
  uint64_t max_body_bytes = 64ull << 20;
  // Time allowed to receive a request head once its first byte arrived.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(30)};
  // Time allowed for a request body (and the body left unread by a handler) to bring its next
  // 16 KiB, counted from the end of the head and again from each 16 KiB received. A body that
  // trickles in a few bytes at a time is cut off however often each byte comes; a large one
  // that keeps flowing is not.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Time allowed for each write of an answer to make progress.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Time a new connection may take to send its first request line: a client that connects and
  // says nothing gives its place back soon.
  std::chrono::milliseconds first_request_timeout{std::chrono::seconds(10)};
  // Most connections open at once, counting those a handler took over (websockets) until they
  // close. A new connection past it makes room by closing the oldest connection that has sent
  // nothing yet; when there is none it is answered 503 and closed at once, not left waiting.
  size_t max_connections = 1024;
  // Most connections open at once from one remote IP address; a further one from that address
  // is answered 503 and closed at once. 0 for no cap beyond `max_connections`. Off by default:
  // every client of a loopback listener shares one address.
  size_t max_connections_per_address = 0;
  // Receives the text of handler failures; stderr when empty.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Shutdown with no grace period
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port ("" or "0.0.0.0" for all IPv4 interfaces, "::" for IPv6) and starts
  // accepting on a thread of the server. Port 0 picks a free port. Fails when the address
  // cannot be bound or the server was already started.
  Result<void> Listen(std::string_view host, uint16_t port);
  // Binds the unix-domain socket at `path` and starts accepting. A socket file left at the path
  // (by a server that did not stop cleanly) is replaced; any other file there makes it fail.
  Result<void> ListenUnix(std::string_view path);
  // The bound port, 0 before Listen and for a unix socket.
  uint16_t Port() const;
  // "host:port" of the listener, or its socket path.
  std::string Address() const;
  // Blocks until Shutdown has completed.
  void Wait();
  // Stops accepting, closes idle connections, lets requests in progress finish for up to
  // `grace`, then closes the rest and joins every thread. Safe to call more than once and from
  // several threads at once (but not from a handler): every call returns once the server has
  // stopped, and a call with a shorter grace period shortens the one in progress. The
  // destructor is such a call with no grace period.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  Result<void> Start(int fd, const std::string& what);
};

// For a connection a Server's handler took over: a token that keeps it counted among the
// server's open connections (against `max_connections`) while it lives, so that taken-over
// connections cannot grow past the cap. An owner that moves the socket to a descriptor of its
// own keeps the token as long as that connection lasts. Null for any other connection.
std::shared_ptr<void> HoldPlace(const HijackedConn& conn);

// Gives a taken-over connection back to its Server, which waits for its next request as after
// any answer. The caller has written a whole answer and must not touch the descriptor again.
// Fails when the server stops, when bytes of a next request were already taken from it, or for
// a connection no Server gave; the socket then stays with `conn`, which closes it when destroyed.
Result<void> Resume(HijackedConn& conn);

}  // namespace platform::http
