// The secio handshake as a peer drives it: the fuzzer's bytes are everything the peer sends
// (its proposal, its key exchange, ...), read in pieces whose size the first byte picks; the
// second byte picks our side. Also the proposal and exchange records and the choice rule on
// the same bytes. Every outcome must be an error value (a handshake cannot complete without the
// peer's key) and a closed connection.
#include <cstdlib>

#include "mem_raw_conn.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "p2p/security/secio/pb.h"
#include "p2p/security/secio/secio.h"
#include "platform/concurrency/executor.h"

namespace {

const p2p::core::crypto::PrivKeyPtr& Key() {
  static const auto k =
      p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  return k;
}

}  // namespace

// OpenSSL keeps state per thread (its error queue and random generator) for every pool thread
// that ran a handshake; those threads live until the process ends, so the leak check at exit
// would report that state. Without frame pointers in libcrypto the allocation stacks stop
// inside it, so the suppression names the library. Our own OpenSSL objects are owned by
// unique_ptr and checked by the unit tests under AddressSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const platform::ByteView rest(data + 2, size - 2);
  namespace secio = p2p::security::secio;
  secio::pb::Propose p;
  if (p.Unmarshal(rest)) {
    for (int order : {-1, 0, 1}) (void)secio::SelectBest(order, secio::SupportedExchanges, p.Exchanges);
    auto again = p.Marshal();
    if (!again) std::abort();
  }
  secio::pb::Exchange e;
  (void)e.Unmarshal(rest);

  auto conn = std::make_shared<fuzz::MemRawConn>(platform::Bytes(rest.begin(), rest.end()), size_t(data[0] % 64) + 1);
  secio::Transport t(Key());
  auto other = p2p::core::peer::IDFromPrivateKey(*Key());
  auto r = (data[1] & 1) ? t.SecureInbound({}, conn) : t.SecureOutbound({}, conn, *other);
  if (r || !conn->IsClosed()) std::abort();
  return 0;
}
