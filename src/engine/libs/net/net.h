// Listen-address helpers. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace engine::libs::net {

// Splits "proto://address" at the first "://"; without one the protocol is "tcp" and the
// address is the whole text ("unix:///run/s.sock" gives "unix" and "/run/s.sock").
inline std::pair<std::string, std::string> ProtocolAndAddress(std::string_view listenAddr) {
  auto p = listenAddr.find("://");
  if (p == std::string_view::npos) return {"tcp", std::string(listenAddr)};
  return {std::string(listenAddr.substr(0, p)), std::string(listenAddr.substr(p + 3))};
}

}  // namespace engine::libs::net
