#include "client/core/route.h"

#include <arpa/inet.h>

#include <cctype>

#include "platform/process/process.h"

namespace client::core {

using platform::Err;
using platform::Result;

namespace {

bool ParseIPv4(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 15) return false;
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool IsPublicIPv4(std::string_view address) {
  uint32_t a = 0;
  if (!ParseIPv4(address, a)) return false;
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
           in(0xC0A80000, 16));
}

std::vector<std::string> HopAddresses(std::string_view output) {
  std::vector<std::string> hops;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    auto fields = Fields(output.substr(pos, end - pos));
    pos = end + 1;
    // A hop line starts with its number; the header and anything else do not.
    if (fields.empty() || fields[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string address;
    for (size_t i = 1; i < fields.size(); ++i) {
      uint32_t ignored = 0;
      if (ParseIPv4(fields[i], ignored)) {
        address = fields[i];
        break;
      }
    }
    hops.push_back(std::move(address));
  }
  return hops;
}

Result<bool> CheckRoute(const RouteSettings& settings) {
  auto out = platform::process::Run(settings.tool,
                                    {"-4", "-n", "-m", "4", "-w", "3", "-q", "2", settings.resolver});
  if (!out) return Err(out.error());
  if (out->exit_code != 0) {
    return Err(settings.tool + " exited with status " + std::to_string(out->exit_code) + ": " + out->output);
  }
  auto hops = HopAddresses(out->output);
  for (size_t i = 0; i < hops.size() && i < 2; ++i) {
    if (IsPublicIPv4(hops[i])) return true;
  }
  return false;
}

}  // namespace client::core
