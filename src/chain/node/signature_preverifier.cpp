#include "chain/node/signature_preverifier.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/iavl/tree.h"
#include "framework/x/auth/ante/ante.h"
#include "framework/x/auth/types/params.h"
#include "framework/x/auth/types/stdtx.h"

namespace chain::node {

namespace at = framework::x::auth::types;
using platform::concurrency::ScopedLock;

namespace {

// Nodes of the account tree kept in memory: the upper levels, which every read walks, stay
// there; about 300 bytes each.
constexpr size_t kCachedNodes = 20'000;
// Nodes handed on to the application's tree: a check follows its read ahead within moments, so
// these cover every transaction waiting for the pool's lock many times over.
constexpr size_t kHandedNodes = 16'384;

// The transaction the last Verify on this thread decoded, with the bytes it came from.
struct Decoded {
  uint64_t owner = 0;  // the verifier's id; 0: nothing kept
  platform::Bytes bytes;
  framework::types::TxPtr tx;
};

Decoded& LastDecoded() {
  thread_local Decoded last;
  return last;
}

uint64_t NextVerifierID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SignaturePreVerifier::SignaturePreVerifier(std::shared_ptr<platform::kv::DB> db, platform::Bytes treePrefix,
                                           framework::x::auth::keeper::AccountKeeper accounts,
                                           framework::types::TxDecoder decoder)
    : id_(NextVerifierID()),
      accounts_(std::move(accounts)),
      decoder_(std::move(decoder)),
      reads_(std::make_shared<framework::iavl::SharedNodes>(kHandedNodes)),
      nodes_(std::make_shared<framework::iavl::NodeDB>(std::move(db), std::move(treePrefix), kCachedNodes)) {
  ScopedLock lock(mu_);
  nodes_->PublishReads(reads_);
}

void SignaturePreVerifier::Committed(std::string chainID, int64_t height, const framework::iavl::Node* root) {
  View v;
  v.chainID = std::move(chainID);
  v.height = height;
  if (root) {
    v.root.hash.assign(root->hash.begin(), root->hash.end());
    v.root.node_version = root->version;
    v.root.node_nonce = root->nonce;
  }
  ScopedLock lock(mu_);
  view_ = std::move(v);
  rootNode_.reset();
}

void SignaturePreVerifier::Forget() {
  ScopedLock lock(mu_);
  view_.reset();
  rootNode_.reset();
}

std::optional<std::vector<std::optional<platform::Bytes>>> SignaturePreVerifier::Read(
    const std::vector<platform::Bytes>& keys, View& view) const {
  ScopedLock lock(mu_);
  if (!view_) return std::nullopt;
  view = *view_;
  std::vector<std::optional<platform::Bytes>> out;
  if (view.root.hash.empty()) {
    out.resize(keys.size());
    return out;
  }
  try {
    if (!rootNode_) rootNode_ = nodes_->GetNode(view.root.node_version, view.root.node_nonce, view.root.hash);
    framework::iavl::ImmutableTree tree(nodes_, rootNode_, view.root.node_version);
    for (const auto& k : keys) {
      out.push_back(tree.Get(k));
      // The check that follows on this thread reads the same key of the same version.
      framework::iavl::KeepReadAhead(view.root.hash, k, out.back());
    }
  } catch (...) {
    // A node missing or not matching its hash: the version is not readable here, and the
    // check reads the application's own state anyway.
    return std::nullopt;
  }
  return out;
}

void SignaturePreVerifier::Verify(platform::ByteView txBytes) const {
  try {
    Decoded& last = LastDecoded();
    last.owner = 0;
    last.tx.reset();
    auto decoded = decoder_(txBytes);
    if (!decoded) return;
    last.bytes.assign(txBytes.begin(), txBytes.end());
    last.tx = *decoded;
    last.owner = id_;
    const auto* tx = dynamic_cast<const at::StdTx*>(decoded->get());
    if (!tx) return;
    const std::shared_ptr<const at::StdTx> stdTx(*decoded, tx);
    const std::vector<framework::types::AccAddress> signers = tx->GetSigners();
    // The check refuses a count mismatch, and more signatures than the default limit, before
    // it verifies anything; nothing is verified here that the check would not.
    if (signers.empty() || signers.size() != tx->Signatures.size() || signers.size() > at::DefaultTxSigLimit) return;
    std::vector<platform::Bytes> keys;
    keys.reserve(signers.size());
    for (const auto& s : signers) keys.push_back(framework::x::auth::keeper::AddressStoreKey(s));
    View view;
    auto stored = Read(keys, view);
    if (!stored) return;
    for (size_t i = 0; i < signers.size(); ++i) {
      if (!(*stored)[i]) continue;  // the check creates the account: its number is not known here
      auto acc = accounts_.DecodeAccount(*(*stored)[i]);
      if (!acc) continue;
      const at::StdSignature& sig = tx->Signatures[i];
      // The check uses the stored key, or the one the transaction carries when none is stored
      // yet (after making sure it is the signer's).
      engine::crypto::PubKeyPtr pub = acc->GetPubKey();
      if (!pub) {
        pub = sig.PubKey;
        if (!pub) continue;
        // Through the check's own memory of key addresses: the check that follows on this
        // thread then finds this key's address there.
        if (!framework::x::auth::ante::KeyHasAddress(*pub, signers[i].Bytes())) continue;
      }
      // The memory serves secp256k1 keys; the check refuses the others before verifying.
      const auto* key = dynamic_cast<const engine::crypto::secp256k1::PubKeySecp256k1*>(pub.get());
      if (!key) continue;
      const uint64_t number = view.height == 0 ? 0 : acc->GetAccountNumber();
      platform::Bytes signBytes =
          at::StdSignBytes(view.chainID, number, acc->GetSequence(), tx->Fee, tx->Msgs, tx->Memo);
      (void)key->VerifyBytes(signBytes, sig.Signature);
      at::KeepSignBytes(stdTx, view.chainID, number, acc->GetSequence(), std::move(signBytes));
    }
  } catch (...) {
    // Whatever failed here (a broken stored account, a message whose sign bytes raise), the
    // check meets it again and answers for it.
  }
}

framework::types::TxPtr SignaturePreVerifier::TakeDecoded(platform::ByteView tx) const {
  Decoded& last = LastDecoded();
  if (last.owner != id_) return nullptr;
  last.owner = 0;
  framework::types::TxPtr out = std::move(last.tx);
  if (last.bytes.size() != tx.size() || (!tx.empty() && std::memcmp(last.bytes.data(), tx.data(), tx.size()) != 0)) {
    return nullptr;
  }
  return out;
}

}  // namespace chain::node
