// The file private validator: signs votes and proposals with an ed25519 key kept in a key file,
// and never signs two different messages for one height, round and step. Before a signature is
// handed out, the height, round, step, signature and signed bytes are written to the last-sign
// state file; a request that goes back in height, round or step is refused, and a request for
// exactly the recorded step is answered with the recorded signature when its content is the same
// or differs only in the time-stamp (which is then set back to the recorded one).
//
// Both files are replaced atomically. A FilePV is used by one consensus routine at a time and
// holds no lock: callers serialise signing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/libs/bytes/hex_bytes.h"
#include "engine/types/priv_validator.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::privval {

inline constexpr int8_t stepNone = 0;
inline constexpr int8_t stepPropose = 1;
inline constexpr int8_t stepPrevote = 2;
inline constexpr int8_t stepPrecommit = 3;

// The signing step of a vote type: prevote (1) signs at step 2, precommit (2) at step 3; any
// other type raises "Unknown vote type".
int8_t VoteToStep(int voteType);

// A vote or a proposal as the signer sees it. Adapters over the engine's records supply the
// canonical sign bytes and the comparison of two canonical records that ignores the time-stamp.
class SignTarget {
 public:
  virtual ~SignTarget() = default;
  virtual int64_t Height() const = 0;
  virtual int64_t Round() const = 0;
  // stepPropose for a proposal, VoteToStep(type) for a vote.
  virtual int8_t Step() const = 0;
  virtual platform::Bytes SignBytes(const std::string& chainID) const = 0;
  // Whether the two sign byte strings differ only in their time-stamp. Undecodable bytes raise.
  virtual bool OnlyTimestampDiffers(platform::ByteView lastSignBytes, platform::ByteView newSignBytes) const = 0;
  // Sets the record's time-stamp to the one inside `lastSignBytes`.
  virtual void SetTimestampFrom(platform::ByteView lastSignBytes) = 0;
  virtual void SetSignature(platform::Bytes signature) = 0;
};

struct FilePVKey {
  libs::bytes::HexBytes Address;
  crypto::ed25519::PubKeyEd25519 PubKey;
  crypto::ed25519::PrivKeyEd25519 PrivKey;
  std::string filePath;

  // Writes the key file (mode 0600); a missing path or a failed write raises.
  void Save() const;
  std::string ToJSON() const;
};

struct FilePVLastSignState {
  int64_t Height = 0;
  int64_t Round = 0;
  int8_t Step = 0;
  platform::Bytes Signature;
  platform::Bytes SignBytes;
  std::string filePath;

  // Whether exactly this height, round and step was signed already; an error for a regression
  // or for a recorded step without sign bytes. Recorded sign bytes without a signature raise.
  platform::Result<bool> CheckHRS(int64_t height, int64_t round, int8_t step) const;
  // Writes the state file (mode 0600); a missing path or a failed write raises.
  void Save() const;
  std::string ToJSON() const;
};

class FilePV final : public types::PrivValidator {
 public:
  FilePVKey Key;
  FilePVLastSignState LastSignState;

  const libs::bytes::HexBytes& GetAddress() const { return Key.Address; }
  crypto::PubKeyPtr GetPubKey() const override;

  // Sign in place; failures read "error signing vote: ..." / "error signing proposal: ...".
  // The first two sign the engine's records; the last two any record seen through an adapter.
  platform::Result<void> SignVote(std::string_view chainID, types::Vote& vote) override;
  platform::Result<void> SignProposal(std::string_view chainID, types::Proposal& proposal) override;
  platform::Result<void> SignVote(const std::string& chainID, SignTarget& vote);
  platform::Result<void> SignProposal(const std::string& chainID, SignTarget& proposal);

  // The key file, then the state file.
  void Save() const;
  // Back to height 0, round 0, step 0 with no signature, saved.
  void Reset();
  std::string String() const;

 private:
  platform::Result<void> sign(const std::string& chainID, SignTarget& target);
};

// A new key from the secure random source, an empty state and the two paths; nothing written.
FilePV GenFilePV(const std::string& keyFilePath, const std::string& stateFilePath);
// Load the key and the state (or an empty state). An unreadable or undecodable file ends the
// process with code 1 after printing the reason. The stored public key and address are replaced
// by those derived from the private key.
FilePV LoadFilePV(const std::string& keyFilePath, const std::string& stateFilePath);
FilePV LoadFilePVEmptyState(const std::string& keyFilePath, const std::string& stateFilePath);
// Loads both files when the key file exists; otherwise generates a key and writes both files.
FilePV LoadOrGenFilePV(const std::string& keyFilePath, const std::string& stateFilePath);

// Reading a file of the format: the decode errors are returned instead of ending the process
// (a private key without its public half is one: "priv_key: ...").
platform::Result<FilePVKey> DecodeKeyFile(std::string_view json);
platform::Result<FilePVLastSignState> DecodeStateFile(std::string_view json);

// The old single-file format, read only to be converted.
struct OldFilePV {
  libs::bytes::HexBytes Address;
  crypto::ed25519::PubKeyEd25519 PubKey;
  int64_t LastHeight = 0;
  int64_t LastRound = 0;
  int8_t LastStep = 0;
  platform::Bytes LastSignature;
  platform::Bytes LastSignBytes;
  crypto::ed25519::PrivKeyEd25519 PrivKey;
  std::string filePath;

  // Writes the two new files, then renames the old file to its name followed by ".bak".
  FilePV Upgrade(const std::string& keyFilePath, const std::string& stateFilePath) const;
};
platform::Result<OldFilePV> LoadOldFilePV(const std::string& path);

}  // namespace engine::privval
