// The plaintext handshake as a peer drives it: the fuzzer's bytes are everything the peer sends,
// read in pieces whose size the first byte picks; the second byte picks our side. Also the
// Exchange record on the same bytes. A handshake that succeeds must have checked the peer's id
// against its key; one that fails must leave the connection closed.
#include <cstdlib>

#include "mem_raw_conn.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/sec/insecure/insecure.h"
#include "p2p/core/sec/insecure/pb.h"

namespace {

const p2p::core::crypto::PrivKeyPtr& Key() {
  static const auto k =
      p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  return k;
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const platform::ByteView rest(data + 2, size - 2);
  namespace insecure = p2p::core::sec::insecure;
  insecure::pb::Exchange e;
  if (e.Unmarshal(rest)) {
    if (!e.Marshal()) std::abort();
  }
  auto conn = std::make_shared<fuzz::MemRawConn>(platform::Bytes(rest.begin(), rest.end()),
                                                 size_t(data[0] % 64) + 1);
  auto self = *p2p::core::peer::IDFromPrivateKey(*Key());
  insecure::Transport t(self, Key());
  auto r = (data[1] & 1) ? t.SecureInbound({}, conn) : t.SecureOutbound({}, conn, self);
  if (r) {
    auto derived = p2p::core::peer::IDFromPublicKey(*(*r)->RemotePublicKey());
    if (!derived || *derived != (*r)->RemotePeer()) std::abort();
  } else if (!conn->IsClosed()) {
    std::abort();
  }
  return 0;
}
