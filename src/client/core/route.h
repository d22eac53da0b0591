// The route check: whether this machine reaches the public internet within two hops, that is,
// whether it sits directly on a public address rather than behind a home or office router.
//
// It runs the system's route-tracing tool as
//   <tool> -4 -n -m 4 -w 3 -q 2 <resolver>
// (IPv4, at most 4 hops, 3 s per probe, 2 probes per hop, numeric output) and reads the address
// of each hop line in order (the first address on the line; a hop that did not answer has
// none). The answer is true when hop 1 or hop 2 answered from a public address: not loopback,
// not link-local, not in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16. A single hop counts; no hop
// at all gives false. A tool that cannot be run, or exits with a non-zero status, is the error.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace client::core {

struct RouteSettings {
  std::string tool = "traceroute";
  std::string resolver = "114.114.114.114";
};

platform::Result<bool> CheckRoute(const RouteSettings& settings = {});

// The address of each hop line of the tool's output, in order ("" for a hop without answer).
std::vector<std::string> HopAddresses(std::string_view output);
// Whether a dotted IPv4 address is public in the sense above; false for text that is not one.
bool IsPublicIPv4(std::string_view address);

}  // namespace client::core
