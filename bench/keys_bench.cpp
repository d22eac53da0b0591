// Signatures per second through the wallet account manager, the way the REST server signs a
// transaction: open a manager over the key folder, read the account, decrypt its key with the
// password (one bcrypt of cost 12) and sign. With one thread and with one per core, the second
// showing how the bounded bcrypt pool spreads the work. The "NoBcrypt" runs swap the password
// cipher for a plain hash so that the rest of the path (store, JWE file, decoding, signing)
// shows on its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/xsalsa20symmetric/symmetric.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/crypto/keys/mintkey/mintkey.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace {

namespace fs = std::filesystem;
namespace keys = framework::crypto::keys;
namespace mintkey = framework::crypto::keys::mintkey;

const std::string kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const platform::Bytes kSignBytes(300, 0x41);  // about the size of a transfer's sign document

platform::crypto::Hash32 PlainSecret(platform::ByteView salt, std::string_view pass) {
  platform::Bytes in(salt.begin(), salt.end());
  platform::Append(in, platform::AsBytes(pass));
  return platform::crypto::Sha256(in);
}
mintkey::SealedPrivKey PlainEncrypt(const engine::crypto::PrivKey& key, std::string_view pass) {
  mintkey::SealedPrivKey out;
  out.salt = platform::crypto::RandomBytes(16);
  out.ciphertext = engine::crypto::xsalsa20symmetric::EncryptSymmetric(key.Bytes(), PlainSecret(out.salt, pass));
  return out;
}
platform::Result<engine::crypto::PrivKeyPtr> PlainDecrypt(platform::ByteView salt, platform::ByteView ct,
                                                          std::string_view pass) {
  auto plain = engine::crypto::xsalsa20symmetric::DecryptSymmetric(ct, PlainSecret(salt, pass));
  if (!plain) return std::unexpected(plain.error());
  return engine::crypto::cryptoamino::PrivKeyFromBytes(*plain);
}

// A key folder with one wallet, made once per cipher.
struct Folder {
  explicit Folder(bool bcrypt) {
    keys::InitCodec();
    root = fs::temp_directory_path() / ("zuln_keys_bench_" + std::to_string(::getpid()) + (bcrypt ? "_b" : "_p"));
    fs::remove_all(root);
    auto am = keys::NewAccountManage("zuln", root.string());
    if (!am || !(*am)->CreateAccount("alice", kMnemonic, "password")) std::abort();
  }
  ~Folder() { fs::remove_all(root); }
  fs::path root;
};

void SignThroughManager(benchmark::State& state, const Folder& folder) {
  for (auto _ : state) {
    auto am = keys::NewAccountManage("zuln", folder.root.string());
    auto account = (*am)->GetAccount("alice");
    auto sig = (*account)->Sign(kSignBytes, "password");
    if (!sig) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WalletSign(benchmark::State& state) {
  static Folder folder(true);
  SignThroughManager(state, folder);
}
BENCHMARK(BM_WalletSign)->Threads(1)->Threads(int(std::max(1u, std::thread::hardware_concurrency())))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WalletSignNoBcrypt(benchmark::State& state) {
  static const bool swapped = [] {
    mintkey::SetPrivKeyCipher(&PlainEncrypt, &PlainDecrypt);
    return true;
  }();
  (void)swapped;
  static Folder folder(false);
  SignThroughManager(state, folder);
}
BENCHMARK(BM_WalletSignNoBcrypt)->Threads(1)->Threads(int(std::max(1u, std::thread::hardware_concurrency())))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
