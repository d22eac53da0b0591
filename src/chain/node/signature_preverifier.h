// Verifies a transaction's signatures before its check, on the thread that offers it and with
// no lock of the pool or the application held, against the accounts of the last committed
// state. The check then runs the whole ante chain under those locks as always, and finds each
// signature that verified here in the memory of verified signatures instead of doing the curve
// arithmetic itself; the block's delivery finds it there as well.
//
// Nothing here decides anything. The memory keeps a signature only once it verified, under the
// full triple of key, message digest and signature, so whatever this class reads or guesses can
// only add true facts: a check whose sign bytes or key differ from the ones used here (a
// sender with an earlier transaction still pending, an account the check itself creates, a key
// stored after the commit) misses the memory and verifies in full, with the same answer. A
// transaction that fails to decode, has no account or carries a key other than secp256k1 is
// left alone.
//
// The accounts are read from the saved version of the account tree that the last commit made,
// through a node database of this class's own over the application database (which serves
// reads from any thread): the application's own trees and caches are for its thread only. The
// nodes it reads from the database are handed on (`Reads`): the check that follows walks the same
// path of the same version, and finds them there instead of reading and hashing them again.
//
// The check on the same thread also takes over what was built here for the same transaction:
// its decoded form (`TakeDecoded`, only for bytes identical to the ones decoded) and the sign
// bytes of each signer (see `KeepSignBytes`, only for the same chain id, account number and
// sequence), instead of building them a second time under the locks.
//
// Threads: Committed and Forget on the application's thread; Verify and TakeDecoded on any
// thread, any number at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/iavl/nodedb.h"
#include "framework/types/tx_msg.h"
#include "framework/x/auth/keeper/keeper.h"
#include "platform/concurrency/mutex.h"
#include "platform/kv/db.h"

namespace chain::node {

class SignaturePreVerifier {
 public:
  // Reads the account tree kept under `treePrefix` in `db`; decodes transactions with
  // `decoder` and accounts with `accounts`.
  SignaturePreVerifier(std::shared_ptr<platform::kv::DB> db, platform::Bytes treePrefix,
                       framework::x::auth::keeper::AccountKeeper accounts, framework::types::TxDecoder decoder);

  // The state the application just committed, as the check state then sees it: the chain id
  // and height of the committed block's header, and the account tree's saved root (null for
  // an empty tree).
  void Committed(std::string chainID, int64_t height, const framework::iavl::Node* root);
  // No committed state to read ahead from (the application loaded another version).
  void Forget();

  // The nodes this class read last, for the application's own account tree to take.
  const std::shared_ptr<framework::iavl::SharedNodes>& Reads() const { return reads_; }

  // Verifies each signature of `tx` over the sign bytes that the signer's committed account
  // gives, which leaves it in the memory of verified signatures when it holds. Never throws.
  void Verify(platform::ByteView tx) const;

  // The transaction that the last Verify on this thread decoded, when `tx` is byte for byte
  // the one it was given (and this is the object that decoded it); null otherwise. Taken
  // once: the next call answers null until Verify runs again.
  framework::types::TxPtr TakeDecoded(platform::ByteView tx) const;

 private:
  struct View {
    std::string chainID;
    int64_t height = 0;
    framework::iavl::RootRef root;  // an empty hash: the empty tree
  };
  // The stored accounts of `keys` in the view's version (none where absent); the view itself
  // through `view`. Nothing when no view is set or the tree cannot be read.
  std::optional<std::vector<std::optional<platform::Bytes>>> Read(const std::vector<platform::Bytes>& keys,
                                                                  View& view) const;

  // Tells this object's decoded transactions from another's on the same thread.
  const uint64_t id_;
  const framework::x::auth::keeper::AccountKeeper accounts_;
  const framework::types::TxDecoder decoder_;

  const std::shared_ptr<framework::iavl::SharedNodes> reads_;
  mutable platform::concurrency::Mutex mu_;
  std::optional<View> view_ GUARDED_BY(mu_);
  // The tree's nodes as this class reads them: its own cache, used under `mu_` only.
  const std::shared_ptr<framework::iavl::NodeDB> nodes_ PT_GUARDED_BY(mu_);
  mutable std::shared_ptr<framework::iavl::Node> rootNode_ GUARDED_BY(mu_);  // of view_, once read
};

}  // namespace chain::node
