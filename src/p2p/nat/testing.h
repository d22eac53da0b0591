// A NAT-PMP responder for tests, on 127.0.0.2 at the protocol's fixed port 5351.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/mutex.h"

namespace p2p::nat::testing {

namespace cc = platform::concurrency;

// Answers NAT-PMP requests on 127.0.0.2:5351: external address 198.51.100.4, every mapping
// granted at the internal port + 1; records the mapping requests.
class NatPmpResponder {
 public:
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    // Another test of this binary may hold the port for a moment (ctest runs tests at once).
    bool bound = false;
    for (int i = 0; i < 400 && !bound; ++i) {
      bound = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!bound) return false;
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~NatPmpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::string> Requests() {
    cc::ScopedLock l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t in[64];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 2 || in[0] != 0) continue;
      uint8_t out[16] = {0, uint8_t(128 + in[1]), 0, 0, 0, 0, 0, 1};
      size_t len = 12;
      if (in[1] == 0) {
        const uint8_t ip[4] = {198, 51, 100, 4};
        std::memcpy(out + 8, ip, 4);
      } else if ((in[1] == 1 || in[1] == 2) && n >= 12) {
        const int intport = in[4] << 8 | in[5];
        const uint32_t life = uint32_t(in[8]) << 24 | uint32_t(in[9]) << 16 | uint32_t(in[10]) << 8 | in[11];
        {
          cc::ScopedLock l(mu_);
          requests_.push_back(std::string(in[1] == 2 ? "tcp/" : "udp/") + std::to_string(intport) + " " +
                              std::to_string(life));
        }
        const int ext = life == 0 && in[6] == 0 && in[7] == 0 ? 0 : intport + 1;
        out[8] = in[4];
        out[9] = in[5];
        out[10] = uint8_t(ext >> 8);
        out[11] = uint8_t(ext);
        std::memcpy(out + 12, in + 8, 4);
        len = 16;
      } else {
        continue;
      }
      sendto(fd_, out, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  cc::Mutex mu_;
  std::vector<std::string> requests_;
};

// A NAT-PMP gateway address where requests arrive and are never answered, so a search there
// lasts its whole time limit. Closing the socket makes the next retry fail at once.
class SilentGateway {
 public:
  // `ip` must be an address of the loopback network that no other test uses.
  bool Start(const char* ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentGateway() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace p2p::nat::testing
