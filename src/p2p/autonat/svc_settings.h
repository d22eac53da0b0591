// The limits of the AutoNAT answering service (svc.h), apart so that the owners who set them
// need not include the service.
#pragma once

#include <chrono>

namespace p2p::autonat {

struct ServiceSettings {
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(15);
  // Reading the request and writing the answer.
  std::chrono::steady_clock::duration StreamTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration ThrottleInterval = std::chrono::minutes(1);
  int ThrottlePeerMax = 3;
  int ThrottleGlobalMax = 30;
  bool AllowPrivateAddrs = false;
};

}  // namespace p2p::autonat
