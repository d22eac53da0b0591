// Feeds arbitrary bytes to the multiaddress decoders: binary forms, text forms and single
// components. None may crash, and whatever is accepted must print and parse back to the same
// bytes where the text form can carry it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "multiaddr/multiaddr.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteView in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = multiaddr::NewMultiaddrBytes(in)) {
    std::string s = m->String();
    auto parts = multiaddr::Split(*m);
    // Text cannot carry an empty DNS name, nor a unix path that does not start with "/" or is
    // followed by more components (the path takes the rest of the text).
    bool textual = true;
    for (const auto& c : parts)
      textual = textual && !c.Protocol().Path && !(c.Protocol().Size < 0 && c.RawValue().empty());
    if (textual) {
      // Binary values that no text spells (an onion port 0) may fail to parse back, but
      // whatever parses back is the same address.
      auto again = multiaddr::NewMultiaddr(s);
      if (again) Check(again->Equal(*m));
    }
    std::vector<multiaddr::Multiaddr> joined(parts.begin(), parts.end());
    Check(multiaddr::Join(joined).Equal(*m));
    Check(m->Protocols().size() == parts.size());
    auto [rest, last] = multiaddr::SplitLast(*m);
    Check(last.has_value());
    (void)m->ValueForProtocol(multiaddr::P_P2P);
  }
  if (auto m = multiaddr::NewMultiaddr(text)) {
    auto again = multiaddr::NewMultiaddrBytes(m->Bytes());
    Check(again.has_value() && again->String() == m->String());
  }
  multiaddr::Component c;
  if (c.UnmarshalBinary(in)) {
    // Component decoding skips validation: rendering may refuse, but only by raising.
    try {
      (void)c.String();
    } catch (const platform::Panic&) {
    }
  }
  return 0;
}
