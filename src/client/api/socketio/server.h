// Our socket.io server of the 1.x protocol generation over engine.io revision 3: the
// long-polling transport ("<length>:<packet>" payloads) with an upgrade to websocket (probe,
// upgrade, noop), the open packet (ping interval 25 s, ping time-out 60 s) followed by "40",
// the session cookie "io", one namespace ("/"), rooms and broadcasts of an event to a room.
//
// Event handlers run on the thread of the request that carried the event (for a websocket, a
// thread of the blocking pool), with the session's socket; an event asking for an acknowledgement is answered without data once its handler
// returned. A handler may close the socket (a wrong argument type does).
//
// Nothing a client does can make a broadcast wait: every session has a bounded queue of packets
// waiting to go out; a session whose queue overflows (a client that stopped reading) is closed.
// A websocket costs no thread while it waits: once upgraded, the request's thread returns to
// the HTTP server and a coroutine on the event-driven network pool reads the connection.
// Websocket sessions are written by a small pool of writer threads the server owns; polling
// sessions take their packets with their next GET. A GET that finds nothing to take waits on a
// coroutine too: the connection is taken from the HTTP server, answered when packets come (or the
// poll's time is up) and given back for the client's next request, so waiting polls cost no
// thread each. A session has at most one websocket: a second upgrade while one is open or
// upgrading is refused. A session that sends nothing (not even a
// ping) for the ping interval plus the ping time-out is closed by the server's reaper thread.
// At most `max_sessions` sessions exist; a handshake beyond that is refused.
//
// ServeHTTP is called by the HTTP server's threads; Broadcast, Join and the rest from any
// thread. Stop (or the destructor) closes every session and websocket, waits for their readers
// and joins the server's threads; call it from a thread outside the shared pools.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/loopback_guard.h"

namespace client::api::socketio {

class Session;

// What an event handler sees of the sending session.
class Socket {
 public:
  explicit Socket(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  const std::string& Id() const;
  // Joins a room; joining twice has no further effect. A socket leaves its rooms when it closes.
  void Join(const std::string& room);
  // Closes the session (its transport ends; it leaves its rooms).
  void Close();

 private:
  std::shared_ptr<Session> s_;
};

struct ServerOptions {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{60000};
  size_t max_sessions = 1000;
  // Packets a session may have waiting to go out; one more closes it.
  size_t queue_limit = 256;
  // Writer threads for websocket sessions.
  size_t writers = 4;
  // Time a websocket write may wait for the client to take bytes.
  std::chrono::milliseconds write_timeout{10000};
  // Largest polling body or websocket message accepted from a client.
  size_t max_message_bytes = 1 << 20;
  // The front-end's origins: only a request whose Origin is one of them gets
  // "Access-Control-Allow-Origin" (so a page elsewhere cannot read the session or the pushes),
  // and a websocket whose Origin is another one is refused.
  platform::http::FrontendOrigins frontend_origins;
};

// An event's arguments as JSON texts; a missing argument is absent from the list.
using EventHandler = std::function<void(Socket&, const std::vector<std::string>& args)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the handler of an event on the namespace "/". Call before serving.
  void On(std::string event, EventHandler handler);

  // Answers one HTTP request below the socket.io path (handshake, polling, websocket upgrade).
  void ServeHTTP(platform::http::Request& req, platform::http::ResponseWriter& w);

  // Queues the event with one text argument to every socket in `room`; never waits on a
  // client. A room without members sends nothing.
  void BroadcastTo(const std::string& room, std::string_view event, std::string_view text);

  size_t SessionCount() const;
  size_t RoomSize(const std::string& room) const;

  // Closes every session, answers waiting polls and joins the server's threads. Idempotent.
  void Stop();

 private:
  friend class Session;
  friend class Socket;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace client::api::socketio
