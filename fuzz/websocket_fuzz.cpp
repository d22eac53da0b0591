// Websocket frames from outside bytes: headers, lengths, masks, fragments, control frames and
// close payloads, read through a real connection over a socket pair. The first input byte picks
// the side that reads (server or client) and small or default size caps; the rest is what the
// peer sends before it stops.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (64 << 10)) return 0;  // beyond a socket buffer the send would wait
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  const bool client = data[0] & 1;
  platform::websocket::ConnLimits limits;
  if (data[0] & 2) {
    limits.read_limit = 300;
    limits.frame_limit = 200;
  }
  limits.read_timeout = std::chrono::seconds(1);
  limits.write_timeout = std::chrono::milliseconds(1);
  auto conn = platform::websocket::internal::OverSocket(sv[0], client, limits);
  // The alarm of libFuzzer's -timeout may interrupt the send: it is retried.
  for (size_t sent = 0; sent < size - 1;) {
    const ssize_t n = ::send(sv[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  ::shutdown(sv[1], SHUT_WR);
  while (conn->ReadMessage()) {
  }
  (void)conn->CloseStatus();
  conn.reset();
  ::close(sv[1]);
  return 0;
}
