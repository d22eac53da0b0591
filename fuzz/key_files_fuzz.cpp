// The key files a node reads at start, which a user may copy in from elsewhere: the validator's
// key file and last-sign state file, the node key file, and the old single validator file that
// is upgraded when found. The first input byte picks the file, the rest is its content, written
// to a real file that the real loader reads.
//
// What must hold: a file that does not decode gives an error value (the validator loader ends
// the process with that error's text, so for the validator files the decoding it runs is called
// first and the loader itself only when that succeeds); a file that decodes loads as decoded,
// and what is loaded writes a file that loads to the same thing again; no loader ever rewrites
// or removes the user's file, whether it decoded or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_files.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/p2p/codec.h"
#include "engine/p2p/key.h"
#include "engine/privval/file_pv.h"
#include "engine/types/vote.h"
#include "platform/amino/amino.h"
#include "platform/gotext/time.h"

namespace {

namespace pv = engine::privval;
using platform::ByteView;

enum Kind : uint8_t { kKeyFile = 0, kStateFile = 1, kNodeKey = 2, kOldFile = 3, kKinds = 4 };

struct Fixture {
  fuzz::TempFolder dir{"zuln-fuzz-keyfiles"};
  std::string keyPath = dir.File("priv_validator_key.json");
  std::string statePath = dir.File("priv_validator_state.json");
  std::string nodeKeyPath = dir.File("node_key.json");
  std::string oldPath = dir.File("priv_validator.json");
  // A key and a state file as the node writes them, the partner of a fuzzed one.
  std::string goodKey;
  std::string goodState;
};

// A validator as a node makes it, having signed a prevote at height 5, round 1.
pv::FilePV SignedValidator(const std::string& keyPath, const std::string& statePath) {
  auto v = pv::LoadOrGenFilePV(keyPath, statePath);
  engine::types::Vote vote;
  vote.Type = engine::types::SignedMsgType::kPrevote;
  vote.Height = 5;
  vote.Round = 1;
  vote.BlockID = engine::types::BlockID{platform::Bytes(32, 7), engine::types::PartSetHeader{3, platform::Bytes(32, 9)}};
  vote.Timestamp = platform::gotext::Time::Unix(1600000000, 250000000);
  vote.ValidatorAddress = v.GetAddress();
  if (!v.SignVote("fuzz-chain", vote)) std::abort();
  return v;
}

// A plain static, so that its folder goes when the process ends normally.
Fixture& F() {
  static Fixture f;
  static const bool ready = [] {
    SignedValidator(f.keyPath, f.statePath);
    f.goodKey = fuzz::ReadWhole(f.keyPath);
    f.goodState = fuzz::ReadWhole(f.statePath);
    return true;
  }();
  (void)ready;
  return f;
}

bool SameKey(const pv::FilePVKey& a, const pv::FilePVKey& b) {
  return a.PrivKey.key == b.PrivKey.key && a.PubKey.key == b.PubKey.key && a.Address == b.Address;
}

bool SameState(const pv::FilePVLastSignState& a, const pv::FilePVLastSignState& b) {
  return a.Height == b.Height && a.Round == b.Round && a.Step == b.Step && a.Signature == b.Signature &&
         a.SignBytes == b.SignBytes;
}

void Unchanged(const std::string& path, const std::string& text) {
  if (fuzz::ReadWhole(path) != text) std::abort();
}

// The key as the loader derives it must be whole: its public key follows from it and it signs.
void CheckLoadedKey(const pv::FilePVKey& key) {
  if (key.PubKey.Address() != key.Address) std::abort();
  if (!key.PrivKey.Sign(platform::ToBytes("fuzz"))) std::abort();
}

void KeyFile(const std::string& text) {
  auto& f = F();
  fuzz::WriteWhole(f.keyPath, platform::AsBytes(text));
  fuzz::WriteWhole(f.statePath, platform::AsBytes(f.goodState));
  auto decoded = pv::DecodeKeyFile(text);
  if (!decoded) {
    if (decoded.error().Text().empty()) std::abort();
    Unchanged(f.keyPath, text);
    return;
  }
  CheckLoadedKey(*decoded);
  auto loaded = pv::LoadFilePV(f.keyPath, f.statePath);
  if (!SameKey(loaded.Key, *decoded)) std::abort();
  // An existing key file is loaded, never replaced by a new key.
  auto again = pv::LoadOrGenFilePV(f.keyPath, f.statePath);
  if (!SameKey(again.Key, *decoded)) std::abort();
  Unchanged(f.keyPath, text);
  auto back = pv::DecodeKeyFile(loaded.Key.ToJSON());
  if (!back || !SameKey(*back, *decoded)) std::abort();
}

void StateFile(const std::string& text) {
  auto& f = F();
  fuzz::WriteWhole(f.keyPath, platform::AsBytes(f.goodKey));
  fuzz::WriteWhole(f.statePath, platform::AsBytes(text));
  auto decoded = pv::DecodeStateFile(text);
  if (!decoded) {
    if (decoded.error().Text().empty()) std::abort();
    Unchanged(f.statePath, text);
    return;
  }
  auto loaded = pv::LoadFilePV(f.keyPath, f.statePath);
  if (!SameState(loaded.LastSignState, *decoded)) std::abort();
  auto empty = pv::LoadFilePVEmptyState(f.keyPath, f.statePath);
  if (empty.LastSignState.Height != 0 || !empty.LastSignState.SignBytes.empty()) std::abort();
  Unchanged(f.statePath, text);
  auto back = pv::DecodeStateFile(loaded.LastSignState.ToJSON());
  if (!back || !SameState(*back, *decoded)) std::abort();
}

void NodeKeyFile(const std::string& text) {
  namespace p2p = engine::p2p;
  auto& f = F();
  fuzz::WriteWhole(f.nodeKeyPath, platform::AsBytes(text));
  auto key = p2p::LoadNodeKey(f.nodeKeyPath);
  auto orGen = p2p::LoadOrGenNodeKey(f.nodeKeyPath);
  Unchanged(f.nodeKeyPath, text);
  if (!key) {
    if (key.error().Text().empty() || orGen) std::abort();
    return;
  }
  if (!orGen) std::abort();
  // Every user of a loaded key asks for its ID first.
  const std::string id = key->ID();
  if (id.size() != 40 || orGen->ID() != id) std::abort();
  auto json = p2p::Cdc().MarshalJSON(*key);
  if (!json) std::abort();
  p2p::NodeKey back;
  if (!p2p::Cdc().UnmarshalJSON(*json, back) || !back.PrivKey || back.ID() != id) std::abort();
}

void OldFile(const std::string& text) {
  auto& f = F();
  fuzz::WriteWhole(f.oldPath, platform::AsBytes(text));
  auto old = pv::LoadOldFilePV(f.oldPath);
  if (!old) {
    if (old.error().Text().empty()) std::abort();
    Unchanged(f.oldPath, text);
    return;
  }
  auto upgraded = old->Upgrade(f.keyPath, f.statePath);
  // The old file is kept, renamed, and the new files load to what it held.
  Unchanged(f.oldPath + ".bak", text);
  if (std::filesystem::exists(f.oldPath)) std::abort();
  auto loaded = pv::LoadFilePV(f.keyPath, f.statePath);
  CheckLoadedKey(loaded.Key);
  if (!SameKey(loaded.Key, upgraded.Key) || !SameState(loaded.LastSignState, upgraded.LastSignState)) std::abort();
  std::filesystem::remove(f.oldPath + ".bak");
}

void WriteSeeds(const std::string& out) {
  namespace fs = std::filesystem;
  fuzz::TempFolder d("zuln-keyfiles-seeds");
  auto put = [&](const std::string& name, Kind kind, const std::string& text) {
    std::string bytes(1, static_cast<char>(kind));
    bytes += text;
    fuzz::WriteWhole((fs::path(out) / name).string(), platform::AsBytes(bytes));
  };
  // A fresh validator's two files, then the state after it signed.
  pv::LoadOrGenFilePV(d.File("k0.json"), d.File("s0.json"));
  put("key_file", kKeyFile, fuzz::ReadWhole(d.File("k0.json")));
  put("state_file_fresh", kStateFile, fuzz::ReadWhole(d.File("s0.json")));
  SignedValidator(d.File("k1.json"), d.File("s1.json"));
  put("state_file_signed", kStateFile, fuzz::ReadWhole(d.File("s1.json")));
  if (!engine::p2p::LoadOrGenNodeKey(d.File("node_key.json"))) std::abort();
  put("node_key", kNodeKey, fuzz::ReadWhole(d.File("node_key.json")));
  // The old single file is only ever read; a key file is one of its valid forms.
  put("old_file_from_key_file", kOldFile, fuzz::ReadWhole(d.File("k0.json")));
  // Keys that have no public key, written by the files' own writers: they once loaded and
  // raised where the node asked for the key's ID or address.
  auto k0 = pv::DecodeKeyFile(fuzz::ReadWhole(d.File("k0.json")));
  if (!k0) std::abort();
  pv::FilePVKey halfGone = *k0;
  std::fill(halfGone.PrivKey.key.begin() + 32, halfGone.PrivKey.key.end(), 0);
  put("key_file_without_public_half", kKeyFile, halfGone.ToJSON());
  put("old_file_without_public_half", kOldFile, halfGone.ToJSON());
  namespace p2p = engine::p2p;
  auto nodeKeyText = [](engine::crypto::PrivKeyPtr k) { return *p2p::Cdc().MarshalJSON(p2p::NodeKey{std::move(k)}); };
  put("node_key_without_public_half", kNodeKey,
      nodeKeyText(std::make_shared<engine::crypto::ed25519::PrivKeyEd25519>(halfGone.PrivKey)));
  put("node_key_secp256k1_zero", kNodeKey, nodeKeyText(std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine::crypto::cryptoamino::InitCodecs();
  return fuzz::SeedsOrSetup(WriteSeeds, [] { F(); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % kKinds) {
    case kKeyFile: KeyFile(text); break;
    case kStateFile: StateFile(text); break;
    case kNodeKey: NodeKeyFile(text); break;
    default: OldFile(text); break;
  }
  return 0;
}
