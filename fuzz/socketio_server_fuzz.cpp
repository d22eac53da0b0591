// The server side of the local API's push channel (engine.io over long polling, socket.io on
// top) on what a client posts: each input opens a session with the real handshake, posts the
// input as the session's polling body (framed payloads of engine.io packets carrying socket.io
// connects, events with acknowledgements and binary placeholders, pings, upgrades and closes)
// to the server with the program's own event handlers, and ends the session. The first byte
// picks how the input is posted: as it is, under a forged or missing session ID, or with the
// JSONP and binary query forms. Every request must get an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/api/push.h"
#include "client/api/socketio/packet.h"
#include "client/api/socketio/server.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"

#include "in_memory_request.h"

namespace {

namespace http = platform::http;
namespace sio = client::api::socketio;

sio::Server& Server() {
  static sio::Server* s = [] {
    sio::ServerOptions o;
    o.max_sessions = 64;
    o.writers = 1;
    auto* made = new sio::Server(o);
    client::api::RegisterEvents(*made);
    return made;
  }();
  return *s;
}

http::ResponseRecorder Serve(std::string_view method, const std::string& target, std::string body,
                             std::string_view contentType = "text/plain;charset=UTF-8") {
  return fuzzing::ServeInMemory(Server(), method, target, std::move(body), contentType, "127.0.0.1:8000");
}

// The session ID of a handshake reply, or empty.
std::string SessionOf(const std::string& body) {
  const size_t at = body.find("\"sid\":\"");
  if (at == std::string::npos) return {};
  const size_t end = body.find('"', at + 7);
  return end == std::string::npos ? std::string() : body.substr(at + 7, end - at - 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string base = "/socket.io/?EIO=3&transport=polling";
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t mode = data[0] % 5;
  if (mode == 4) {
    // The body as a whole request target below the channel's path.
    (void)Serve("GET", "/socket.io/" + body.substr(0, body.find('\0')), "");
    return 0;
  }
  const std::string sid = SessionOf(Serve("GET", base, "").Body());
  if (sid.empty()) return 0;
  std::string target = base + "&sid=" + sid;
  if (mode == 1) target = base + "&sid=" + body.substr(0, 24);
  if (mode == 2) target += "&j=0";
  if (mode == 3) target += "&b64=1";
  (void)Serve("POST", target, mode == 2 ? "d=" + body : body,
              mode == 2 ? "application/x-www-form-urlencoded" : "text/plain;charset=UTF-8");
  // A close packet ends the session, so that sessions never pile up to the cap.
  (void)Serve("POST", base + "&sid=" + sid, "1:1");
  return 0;
}
