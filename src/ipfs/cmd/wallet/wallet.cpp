#include "ipfs/cmd/wallet/wallet.h"

#include <memory>
#include <utility>

#include "platform/concurrency/mutex.h"

namespace ipfs::cmd::wallet {

namespace {
using platform::concurrency::Mutex;
using platform::concurrency::ScopedLock;

// The text is replaced as a whole: readers copy the pointer under the lock and read the
// immutable text after releasing it.
struct State {
  Mutex mu;
  std::shared_ptr<const std::string> text GUARDED_BY(mu) = std::make_shared<const std::string>();
};
State& Shared() {
  static State* s = new State();  // never destroyed: senders may read it during exit
  return *s;
}
}  // namespace

std::string Wallet() {
  State& s = Shared();
  std::shared_ptr<const std::string> t;
  {
    ScopedLock l(s.mu);
    t = s.text;
  }
  return *t;
}

void SetWallet(std::string address) {
  auto t = std::make_shared<const std::string>(std::move(address));
  State& s = Shared();
  ScopedLock l(s.mu);
  s.text = std::move(t);
}

}  // namespace ipfs::cmd::wallet
