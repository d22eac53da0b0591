// Feeds arbitrary datagrams to the DHT's bencode decoder and KRPC message checks: none may
// crash, and whatever decodes must encode to bytes that decode to the same value and encode
// to themselves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/db/dht/bencode.h"
#include "chain/db/dht/krpc.h"

namespace {

using namespace chain::db::dht;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = Decode(in);
  if (!v) return 0;
  std::string enc = Encode(*v);
  auto back = Decode(enc);
  Check(back.has_value() && *back == *v);
  Check(Encode(*back) == enc);
  if (auto msg = parseMessage(*v)) {
    (void)ParseKeys(*msg, {{"q", "string"}, {"a", "map"}, {"r", "map"}, {"e", "list"}});
    if (auto a = msg->find("a"); a != msg->end() && a->second.AsDict())
      (void)ParseKeys(*a->second.AsDict(), {{"id", "string"}, {"port", "int"}, {"token", "string"}});
  }
  return 0;
}
