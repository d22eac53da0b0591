#include "p2p/core/helpers/helpers.h"

#include <array>

namespace p2p::core::helpers {

const platform::Error& ErrExpectedEOF() {
  static const auto* e = new platform::Error("read data when expecting EOF");
  return *e;
}

platform::Result<void> FullClose(network::Stream& s) {
  if (auto r = s.Close(); !r) {
    (void)s.Reset();
    return r;
  }
  return AwaitEOF(s);
}

platform::Result<void> AwaitEOF(network::Stream& s) {
  (void)s.SetDeadline(std::chrono::system_clock::now() + EOFTimeout);
  std::array<uint8_t, 1> b;
  auto n = s.Read(b);
  if (n) {
    (void)s.Reset();
    return std::unexpected(ErrExpectedEOF());
  }
  if (n.error().Is(network::ErrEOF())) return {};
  (void)s.Reset();
  return std::unexpected(n.error());
}

}  // namespace p2p::core::helpers
