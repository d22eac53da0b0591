#include "platform/net/hostport.h"

namespace platform::net {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) {
    return Err("address " + std::string(hp) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  size_t j = 0, k = 0;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr(kMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace platform::net
