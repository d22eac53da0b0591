#include "chain/util/outer_ip.h"

#include <string_view>

#include "platform/http/client.h"

namespace chain::util {

namespace {

// Echo services answer a few bytes; anything longer is not an address.
constexpr size_t kMaxAnswer = 256;

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::vector<std::string>& DefaultOuterIPEndpoints() {
  static const auto* endpoints = new std::vector<std::string>{
      "http://api.ipify.org", "http://ifconfig.me/ip", "http://icanhazip.com"};
  return *endpoints;
}

std::string GetOuterIP(const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout) {
  platform::http::ClientOptions options;
  options.connect_timeout = timeout;
  options.timeout = timeout;
  options.read_timeout = timeout;
  platform::http::Client client(options);
  for (const auto& url : endpoints) {
    auto resp = client.Get(url);
    if (!resp || resp->body.empty() || resp->body.size() > kMaxAnswer) continue;
    std::vector<std::string> parts;
    std::string_view body = resp->body;
    size_t start = 0;
    while (true) {
      const size_t dot = body.find('.', start);
      parts.emplace_back(Trim(body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts.size() != 4) continue;
    return parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
  }
  return "...";
}

}  // namespace chain::util
