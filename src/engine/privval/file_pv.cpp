#include "engine/privval/file_pv.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/amino.h"
#include "engine/libs/os/os.h"
#include "engine/privval/signed_records.h"
#include "engine/privval/write_file_atomic.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/strconv.h"

namespace engine::privval {

using crypto::ed25519::PrivKeyEd25519;
using crypto::ed25519::PubKeyEd25519;
using Json = nlohmann::ordered_json;
using platform::encoding::Base64Decode;
using platform::encoding::Base64Encode;

namespace {

PubKeyEd25519 DerivePubKey(const PrivKeyEd25519& priv) {
  (void)priv.PubKey();  // raises when the second half is all zero
  std::array<uint8_t, 32> k{};
  std::copy(priv.key.begin() + 32, priv.key.end(), k.begin());
  return PubKeyEd25519(k);
}

// The public key of a key read from a file. A file whose key lacks its public half is a decoding
// error like any other: the file came from outside, and the raise is meant for keys in memory.
platform::Result<PubKeyEd25519> StoredPubKey(const PrivKeyEd25519& priv) {
  try {
    return DerivePubKey(priv);
  } catch (const platform::Panic& e) {
    return platform::Err(std::string("priv_key: ") + e.what());
  }
}

platform::Result<platform::Bytes> TypedValue(const Json& j, const char* key, const char* wantType, size_t size) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return platform::Err(std::string("missing ") + key);
  auto type = it->find("type");
  auto value = it->find("value");
  if (type == it->end() || !type->is_string() || *type != wantType) {
    return platform::Err(std::string(key) + ": expected type " + wantType);
  }
  if (value == it->end() || !value->is_string()) return platform::Err(std::string(key) + ": missing value");
  auto bytes = Base64Decode(value->get<std::string>());
  if (!bytes) return platform::Err(platform::Error::Wrap(bytes.error(), key));
  if (bytes->size() != size) {
    return platform::Err(std::string(key) + ": expected " + std::to_string(size) + " bytes, got " +
                         std::to_string(bytes->size()));
  }
  return bytes;
}

platform::Result<int64_t> QuotedInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return int64_t{0};
  if (!it->is_string()) return platform::Err(std::string(key) + ": int64 must be a quoted decimal text");
  auto v = platform::gotext::ParseInt(it->get<std::string>(), 10, 64);
  if (!v) return platform::Err(platform::Error::Wrap(v.error(), key));
  return *v;
}

platform::Result<Json> Parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::Err("invalid JSON object");
  return j;
}

platform::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state fields shared by the state file and the old single file.
platform::Result<void> DecodeState(const Json& j, const char* h, const char* r, const char* s, const char* sig,
                                   const char* sb, FilePVLastSignState& out) {
  auto height = QuotedInt(j, h);
  if (!height) return std::unexpected(height.error());
  auto round = QuotedInt(j, r);
  if (!round) return std::unexpected(round.error());
  out.Height = *height;
  out.Round = *round;
  if (auto it = j.find(s); it != j.end()) {
    if (!it->is_number_integer() || *it < -128 || *it > 127) return platform::Err(std::string(s) + ": expected int8");
    out.Step = static_cast<int8_t>(it->get<int>());
  }
  if (auto it = j.find(sig); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return platform::Err(std::string(sig) + ": expected Base64 text");
    auto b = Base64Decode(it->get<std::string>());
    if (!b) return platform::Err(platform::Error::Wrap(b.error(), sig));
    out.Signature = std::move(*b);
  }
  if (auto it = j.find(sb); it != j.end() && !it->is_null()) {
    libs::bytes::HexBytes hb;
    if (auto r2 = hb.UnmarshalJSON(it->dump()); !r2) return platform::Err(platform::Error::Wrap(r2.error(), sb));
    out.SignBytes = hb.Bytes();
  }
  return {};
}

// The two files' records in the signer's Amino JSON form, fields in file order.
struct KeyFileRecord {
  libs::bytes::HexBytes Address;
  crypto::PubKeyPtr PubKey;
  crypto::PrivKeyPtr PrivKey;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.FilePVKey", a::Field(1, "address", &KeyFileRecord::Address),
                     a::Field(2, "pub_key", &KeyFileRecord::PubKey),
                     a::Field(3, "priv_key", &KeyFileRecord::PrivKey));
  }
};

struct StateFileRecord {
  int64_t Height = 0;
  int64_t Round = 0;
  int8_t Step = 0;
  platform::Bytes Signature;
  libs::bytes::HexBytes SignBytes;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("privval.FilePVLastSignState", a::Field(1, "height", &StateFileRecord::Height),
                     a::Field(2, "round", &StateFileRecord::Round),
                     a::Field(3, "step", &StateFileRecord::Step),
                     a::Field(4, "signature", &StateFileRecord::Signature).OmitEmpty(),
                     a::Field(5, "signbytes", &StateFileRecord::SignBytes).OmitEmpty());
  }
};

std::string IndentedJSON(const platform::amino::Codec& cdc, const auto& record) {
  auto text = cdc.MarshalJSONIndent(record, "", "  ");
  if (!text) throw platform::ErrorPanic(text.error());
  return std::move(*text);
}

void WriteOrRaise(const std::string& path, const std::string& text) {
  auto r = WriteFileAtomic(path, platform::AsBytes(text), 0600);
  if (!r) throw platform::Panic(r.error().Text());
}

}  // namespace

int8_t VoteToStep(int voteType) {
  switch (voteType) {
    case 1: return stepPrevote;
    case 2: return stepPrecommit;
    default: throw platform::Panic("Unknown vote type");
  }
}

std::string FilePVKey::ToJSON() const {
  crypto::cryptoamino::InitCodecs();
  KeyFileRecord r{Address, std::make_shared<PubKeyEd25519>(PubKey), std::make_shared<PrivKeyEd25519>(PrivKey)};
  return IndentedJSON(crypto::cryptoamino::KeyCodec(), r);
}

void FilePVKey::Save() const {
  if (filePath.empty()) throw platform::Panic("cannot save PrivValidator key: filePath not set");
  WriteOrRaise(filePath, ToJSON());
}

std::string FilePVLastSignState::ToJSON() const {
  crypto::cryptoamino::InitCodecs();
  StateFileRecord r{Height, Round, Step, Signature, libs::bytes::HexBytes(SignBytes)};
  return IndentedJSON(crypto::cryptoamino::KeyCodec(), r);
}

void FilePVLastSignState::Save() const {
  if (filePath.empty()) throw platform::Panic("cannot save FilePVLastSignState: filePath not set");
  WriteOrRaise(filePath, ToJSON());
}

platform::Result<bool> FilePVLastSignState::CheckHRS(int64_t height, int64_t round, int8_t step) const {
  if (Height > height) {
    return platform::Err("height regression. Got " + std::to_string(height) + ", last height " + std::to_string(Height));
  }
  if (Height == height) {
    if (Round > round) {
      return platform::Err("round regression at height " + std::to_string(height) + ". Got " + std::to_string(round) +
                           ", last round " + std::to_string(Round));
    }
    if (Round == round) {
      if (Step > step) {
        return platform::Err("step regression at height " + std::to_string(height) + " round " +
                             std::to_string(round) + ". Got " + std::to_string(step) + ", last step " +
                             std::to_string(Step));
      }
      if (Step == step) {
        if (!SignBytes.empty()) {
          if (Signature.empty()) throw platform::Panic("pv: Signature is nil but SignBytes is not!");
          return true;
        }
        return platform::Err("no SignBytes found");
      }
    }
  }
  return false;
}

platform::Result<void> FilePV::sign(const std::string& chainID, SignTarget& target) {
  const int64_t height = target.Height(), round = target.Round();
  const int8_t step = target.Step();
  auto sameHRS = LastSignState.CheckHRS(height, round, step);
  if (!sameHRS) return std::unexpected(sameHRS.error());
  platform::Bytes signBytes = target.SignBytes(chainID);
  if (*sameHRS) {
    if (signBytes == LastSignState.SignBytes) {
      target.SetSignature(LastSignState.Signature);
    } else if (target.OnlyTimestampDiffers(LastSignState.SignBytes, signBytes)) {
      target.SetTimestampFrom(LastSignState.SignBytes);
      target.SetSignature(LastSignState.Signature);
    } else {
      return platform::Err("conflicting data");
    }
    return {};
  }
  auto sig = Key.PrivKey.Sign(signBytes);
  if (!sig) return std::unexpected(sig.error());
  // Record and persist before the signature leaves the signer. The record in memory changes only
  // once the file holds it: otherwise a retry after a failed write would hand out a signature the
  // file never recorded, and a restart could then sign something else for the same step.
  FilePVLastSignState next = LastSignState;
  next.Height = height;
  next.Round = round;
  next.Step = step;
  next.Signature = *sig;
  next.SignBytes = signBytes;
  next.Save();
  LastSignState = std::move(next);
  target.SetSignature(std::move(*sig));
  return {};
}

crypto::PubKeyPtr FilePV::GetPubKey() const { return std::make_shared<PubKeyEd25519>(Key.PubKey); }

platform::Result<void> FilePV::SignVote(std::string_view chainID, types::Vote& vote) {
  VoteTarget target(vote);
  return SignVote(std::string(chainID), target);
}

platform::Result<void> FilePV::SignProposal(std::string_view chainID, types::Proposal& proposal) {
  ProposalTarget target(proposal);
  return SignProposal(std::string(chainID), target);
}

platform::Result<void> FilePV::SignVote(const std::string& chainID, SignTarget& vote) {
  auto r = sign(chainID, vote);
  if (!r) return platform::Err(platform::Error::Wrap(r.error(), "error signing vote"));
  return {};
}

platform::Result<void> FilePV::SignProposal(const std::string& chainID, SignTarget& proposal) {
  auto r = sign(chainID, proposal);
  if (!r) return platform::Err(platform::Error::Wrap(r.error(), "error signing proposal"));
  return {};
}

void FilePV::Save() const {
  Key.Save();
  LastSignState.Save();
}

void FilePV::Reset() {
  LastSignState.Height = 0;
  LastSignState.Round = 0;
  LastSignState.Step = 0;
  LastSignState.Signature.clear();
  LastSignState.SignBytes.clear();
  Save();
}

std::string FilePV::String() const {
  return "PrivValidator{" + Key.Address.String() + " LH:" + std::to_string(LastSignState.Height) +
         ", LR:" + std::to_string(LastSignState.Round) + ", LS:" + std::to_string(LastSignState.Step) + "}";
}

platform::Result<FilePVKey> DecodeKeyFile(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  auto priv = TypedValue(*j, "priv_key", crypto::cryptoamino::PrivKeyEd25519AminoName, 64);
  if (!priv) return std::unexpected(priv.error());
  if (j->contains("pub_key")) {
    auto pub = TypedValue(*j, "pub_key", crypto::cryptoamino::PubKeyEd25519AminoName, 32);
    if (!pub) return std::unexpected(pub.error());
  }
  if (auto it = j->find("address"); it != j->end()) {
    libs::bytes::HexBytes a;
    if (auto r = a.UnmarshalJSON(it->dump()); !r) return platform::Err(platform::Error::Wrap(r.error(), "address"));
  }
  FilePVKey key;
  std::array<uint8_t, 64> k{};
  std::copy(priv->begin(), priv->end(), k.begin());
  key.PrivKey = PrivKeyEd25519(k);
  // The stored public key and address are not trusted: both follow from the private key.
  auto pub = StoredPubKey(key.PrivKey);
  if (!pub) return std::unexpected(pub.error());
  key.PubKey = *pub;
  key.Address = key.PubKey.Address();
  return key;
}

platform::Result<FilePVLastSignState> DecodeStateFile(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  FilePVLastSignState st;
  if (auto r = DecodeState(*j, "height", "round", "step", "signature", "signbytes", st); !r) {
    return std::unexpected(r.error());
  }
  return st;
}

namespace {

FilePV loadFilePV(const std::string& keyFilePath, const std::string& stateFilePath, bool loadState) {
  auto keyText = ReadFile(keyFilePath);
  if (!keyText) libs::os::Exit(keyText.error().Text());
  auto key = DecodeKeyFile(*keyText);
  if (!key) libs::os::Exit("Error reading PrivValidator key from " + keyFilePath + ": " + key.error().Text() + "\n");
  FilePV pv;
  pv.Key = std::move(*key);
  pv.Key.filePath = keyFilePath;
  if (loadState) {
    auto stateText = ReadFile(stateFilePath);
    if (!stateText) libs::os::Exit(stateText.error().Text());
    auto st = DecodeStateFile(*stateText);
    if (!st) {
      libs::os::Exit("Error reading PrivValidator state from " + stateFilePath + ": " + st.error().Text() + "\n");
    }
    pv.LastSignState = std::move(*st);
  }
  pv.LastSignState.filePath = stateFilePath;
  return pv;
}

}  // namespace

FilePV GenFilePV(const std::string& keyFilePath, const std::string& stateFilePath) {
  FilePV pv;
  pv.Key.PrivKey = crypto::ed25519::GenPrivKey();
  pv.Key.PubKey = DerivePubKey(pv.Key.PrivKey);
  pv.Key.Address = pv.Key.PubKey.Address();
  pv.Key.filePath = keyFilePath;
  pv.LastSignState.filePath = stateFilePath;
  return pv;
}

FilePV LoadFilePV(const std::string& keyFilePath, const std::string& stateFilePath) {
  return loadFilePV(keyFilePath, stateFilePath, true);
}

FilePV LoadFilePVEmptyState(const std::string& keyFilePath, const std::string& stateFilePath) {
  return loadFilePV(keyFilePath, stateFilePath, false);
}

FilePV LoadOrGenFilePV(const std::string& keyFilePath, const std::string& stateFilePath) {
  if (libs::os::FileExists(keyFilePath)) return LoadFilePV(keyFilePath, stateFilePath);
  FilePV pv = GenFilePV(keyFilePath, stateFilePath);
  // The state goes first: a crash between the two writes then leaves no key file, and the next
  // start generates a key again instead of finding a key whose state file is missing.
  pv.LastSignState.Save();
  pv.Key.Save();
  return pv;
}

platform::Result<OldFilePV> LoadOldFilePV(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto j = Parse(*text);
  if (!j) return std::unexpected(j.error());
  auto priv = TypedValue(*j, "priv_key", crypto::cryptoamino::PrivKeyEd25519AminoName, 64);
  if (!priv) return std::unexpected(priv.error());
  FilePVLastSignState st;
  if (auto r = DecodeState(*j, "last_height", "last_round", "last_step", "last_signature", "last_signbytes", st); !r) {
    return std::unexpected(r.error());
  }
  OldFilePV old;
  std::array<uint8_t, 64> k{};
  std::copy(priv->begin(), priv->end(), k.begin());
  old.PrivKey = PrivKeyEd25519(k);
  auto pub = StoredPubKey(old.PrivKey);
  if (!pub) return std::unexpected(pub.error());
  old.PubKey = *pub;
  old.Address = old.PubKey.Address();
  old.LastHeight = st.Height;
  old.LastRound = st.Round;
  old.LastStep = st.Step;
  old.LastSignature = st.Signature;
  old.LastSignBytes = st.SignBytes;
  old.filePath = path;
  return old;
}

FilePV OldFilePV::Upgrade(const std::string& keyFilePath, const std::string& stateFilePath) const {
  FilePV pv;
  pv.Key.PrivKey = PrivKey;
  pv.Key.PubKey = PubKey;
  pv.Key.Address = Address;
  pv.Key.filePath = keyFilePath;
  pv.LastSignState.Height = LastHeight;
  pv.LastSignState.Round = LastRound;
  pv.LastSignState.Step = LastStep;
  pv.LastSignState.Signature = LastSignature;
  pv.LastSignState.SignBytes = LastSignBytes;
  pv.LastSignState.filePath = stateFilePath;
  pv.Save();
  std::string bak = filePath + ".bak";
  if (std::rename(filePath.c_str(), bak.c_str()) != 0) {
    throw platform::Panic("rename " + filePath + " " + bak + ": " + std::strerror(errno));
  }
  return pv;
}

}  // namespace engine::privval
