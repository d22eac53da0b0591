// Feeds arbitrary bytes to the IPNS record decoder and the record validator, as a routing peer
// or a stored copy could hand them over. Nothing may crash; whatever decodes must encode to
// bytes that decode to the same record, and encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/ipns/record.h"
#include "p2p/ipns/validator.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteView in(data, size);
  p2p::ipns::IpnsEntry e;
  if (e.Unmarshal(in)) {
    platform::Bytes out = e.Marshal();
    p2p::ipns::IpnsEntry back;
    Check(back.Unmarshal(out).has_value());
    Check(back == e);
    Check(back.Marshal() == out);
    (void)p2p::ipns::GetEOL(e);
  }
  // A name with an inlined key (the identity multihash of an Ed25519 key envelope), so the
  // validator reaches the signature and end-of-life checks.
  static const std::string key = [] {
    std::string raw = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
    raw.append(32, '\x07');
    return "/ipns/" + raw;
  }();
  p2p::ipns::Validator v;
  (void)v.Validate(key, in);
  (void)v.Select(key, {platform::Bytes(in.begin(), in.end()), platform::Bytes(in.begin(), in.end())});
  return 0;
}
