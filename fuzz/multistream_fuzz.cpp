// multistream-select as a peer drives it: the fuzzer's bytes are everything the peer sends,
// read in pieces whose sizes the first byte picks. The second byte picks the side: the
// listener (header, proposals, "ls"), the dialer (header and answers to its proposals), or
// the "ls" answer decoder. Every outcome must be an agreed protocol or an error value.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "mem_stream.h"
#include "p2p/multistream/multistream.h"
#include "platform/concurrency/executor.h"

namespace {

namespace cc = platform::concurrency;
namespace ms = p2p::multistream;
using Clock = std::chrono::steady_clock;
using fuzz::MemStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  MemStream s{platform::ByteView(data + 2, size - 2), 0, static_cast<size_t>(data[0] % 16) + 1, {}};
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  switch (data[1] % 3) {
    case 0: {
      ms::Muxer<int> mux;
      mux.AddHandler("/a/1.0.0", 1);
      mux.AddHandlerWithFunc("/b", [](const std::string& p) { return p.rfind("/b/", 0) == 0; }, 2);
      auto r = cc::BlockOn(mux.Negotiate(s, deadline));
      if (r && r->protocol != "/a/1.0.0" && r->protocol.rfind("/b/", 0) != 0) std::abort();
      break;
    }
    case 1: {
      auto r = cc::BlockOn(ms::SelectOneOf({"/x/1", "/a/1.0.0"}, s, deadline));
      if (r && *r != "/x/1" && *r != "/a/1.0.0") std::abort();
      break;
    }
    default: {
      auto r = ms::ParseLs(s.data);
      if (r) {
        for (const auto& p : *r) {
          if (p.size() >= s.data.size()) std::abort();
        }
      }
      break;
    }
  }
  // The caller's deadline setting is back as it was.
  if (s.deadline) std::abort();
  return 0;
}
