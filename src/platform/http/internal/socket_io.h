// Blocking-with-deadline reads and writes on non-blocking POSIX sockets, shared by the server
// and the websocket layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/error.h"

namespace platform::http::internal {

using Clock = std::chrono::steady_clock;

// Outcome of a read that may also be woken by a second descriptor becoming readable.
enum class ReadStatus { kData, kEof, kTimeout, kWoken, kError };

// Reads up to `n` bytes, waiting until `deadline` (Clock::time_point::max() for no limit) or
// until `wake_fd` (when >= 0) becomes readable. `*got` holds the count on kData.
ReadStatus ReadSome(int fd, char* buf, size_t n, Clock::time_point deadline, int wake_fd,
                    size_t* got);

// The text of the failure of a wait that `wake_fd` ended.
inline constexpr std::string_view kWokenText = "operation interrupted";

// Writes every byte of the given pieces, waiting for each to make progress for at most
// `progress_timeout` (zero for no limit). Gives up with kWokenText when `wake_fd` (when >= 0)
// becomes readable while it waits.
Result<void> WriteAll(int fd, iovec* iov, int count, std::chrono::milliseconds progress_timeout,
                      int wake_fd = -1);
Result<void> WriteAll(int fd, std::string_view data, std::chrono::milliseconds progress_timeout,
                      int wake_fd = -1);

enum class WaitResult { kReady, kTimeout, kWoken, kError };

// Waits until `fd` has one of the poll `events` (or an error or hang-up), `deadline` passes or
// `wake_fd` (when >= 0) becomes readable.
WaitResult WaitReady(int fd, short events, Clock::time_point deadline, int wake_fd = -1);

// Opens a non-blocking TCP connection with TCP_NODELAY, trying each address of `host` until
// `deadline` (or until `wake_fd`, when >= 0, becomes readable: kWokenText). Errors read like
// Go's ("dial tcp 127.0.0.1:1: connect: connection refused").
// `check`, when set, is asked about every address before it is tried; an address it refuses is
// skipped, and its error is the dial's when no address is left.
using DialCheck = std::function<Result<void>(const sockaddr* addr)>;
Result<int> DialTcp(const std::string& host, uint16_t port, Clock::time_point deadline,
                    int wake_fd = -1, const DialCheck* check = nullptr);

// Opens a non-blocking connection to the local (unix-domain) stream socket at `path`.
Result<int> DialUnix(const std::string& path, Clock::time_point deadline, int wake_fd = -1);

// "ip:port" of a connected socket's peer or local end ("[v6]:port" for IPv6); the socket path
// for a unix-domain socket (empty for an unnamed one, as every dialling client is).
std::string PeerAddress(int fd);
std::string LocalAddress(int fd);

}  // namespace platform::http::internal
