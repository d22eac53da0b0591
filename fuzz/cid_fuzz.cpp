// Feeds arbitrary bytes to the content-addressing decoders: CID texts and binary forms,
// multihashes, multibase texts and CID prefixes. None may crash, and whatever decodes must
// encode back to a form that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/cid/cid.h"
#include "platform/multiformats/multibase.h"
#include "platform/multiformats/multihash.h"

namespace {

using namespace platform;
namespace mf = platform::multiformats;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = cid::Decode(text)) {
    Check(cid::Decode(c->String()).value() == *c);
    Check(cid::Cast(c->ToBytes()).value() == *c);
  }
  if (auto c = cid::Cast(in)) {
    Check(c->ToBytes() == Bytes(in.begin(), in.end()));
    Check(cid::Decode(c->String()).value() == *c);
    Check(c->ToV1().ToV1() == c->ToV1());
    if (auto v0 = c->ToV1().ToV0()) Check(v0->ToV1() == c->ToV1());
  }
  size_t n = 0;
  if (auto c = cid::ReadCid(in, n)) Check(n <= size && cid::Cast(in.first(n)).value() == *c);
  if (auto mh = mf::DecodeMultihash(in)) {
    Check(mf::EncodeMultihash(mh->digest, mh->code) == Bytes(in.begin(), in.end()));
  }
  if (auto d = mf::MultibaseDecode(text)) {
    Check(mf::MultibaseDecode(mf::MultibaseEncode(d->base, d->data)).value().data == d->data);
  }
  if (auto p = cid::PrefixFromBytes(in)) Check(cid::PrefixFromBytes(p->ToBytes()).has_value());
  return 0;
}
