// Peer identities and address records. An `ID` is the multihash of a peer's public-key envelope:
// the envelope itself (identity multihash) when it is at most 42 bytes (Ed25519, secp256k1), its
// SHA2-256 otherwise (RSA, ECDSA). Its text is the base58 of those bytes ("12D3KooW..." for
// Ed25519, "Qm..." for RSA). An `AddrInfo` joins an ID with the transport addresses at which the
// peer is reached; a "/p2p/<id>" component at the end of an address names the peer.
// IDs and AddrInfos are immutable values, shared freely between threads; a `Set` is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/crypto/key.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::cid {
class Cid;
}

namespace p2p::core::peer {

const platform::Error& ErrInvalidAddr();   // "invalid p2p multiaddr"
const platform::Error& ErrEmptyPeerID();   // "empty peer ID"
const platform::Error& ErrNoPublicKey();   // "public key is not embedded in peer ID"

// When false every ID is the SHA2-256 form. Nothing in the system changes it; tests may.
extern bool AdvancedEnableInlining;

class ID {
 public:
  ID() = default;  // the empty ID: no peer
  // The raw multihash bytes, unchecked; use IDFromBytes for outside input.
  static ID FromRaw(std::string raw) {
    ID id;
    id.raw_ = std::move(raw);
    return id;
  }

  const std::string& raw() const { return raw_; }
  platform::ByteView Bytes() const { return platform::AsBytes(raw_); }
  bool empty() const { return raw_.empty(); }

  // The base58 text.
  std::string String() const;
  std::string Pretty() const { return String(); }
  // "<peer.ID Qm*abcdef>" (first two and last six characters) or the whole text when short.
  std::string ShortString() const;
  // {"peerID": base58 text}
  std::map<std::string, std::string> Loggable() const;

  platform::Bytes Marshal() const { return platform::ToBytes(raw_); }
  platform::Bytes MarshalBinary() const { return Marshal(); }
  // Copies as many bytes as fit into `buf`; returns that count.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  size_t Size() const { return raw_.size(); }
  // The bytes must be a valid multihash; otherwise the ID becomes empty and the error returns.
  platform::Result<void> Unmarshal(platform::ByteView b);
  platform::Result<void> UnmarshalBinary(platform::ByteView b) { return Unmarshal(b); }
  std::string MarshalJSON() const;
  // A JSON string decoded with Decode; the ID takes Decode's result even when it fails (then
  // empty). Input that is not a JSON string leaves the ID unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view json);
  std::string MarshalText() const { return String(); }
  // Decode of the text; on failure the ID is unchanged.
  platform::Result<void> UnmarshalText(std::string_view text);

  friend bool operator==(const ID&, const ID&) = default;
  // Raw bytes as unsigned bytes, a proper prefix first.
  friend bool operator<(const ID& a, const ID& b) {
    return platform::Compare(a.Bytes(), b.Bytes()) < 0;
  }

 private:
  std::string raw_;
};

struct IDHash {
  size_t operator()(const ID& id) const { return std::hash<std::string>()(id.raw()); }
};

// A list of IDs; sort with std::sort (the order of operator<).
using IDSlice = std::vector<ID>;

// Derivation and checks.
platform::Result<ID> IDFromPublicKey(const crypto::PubKey& k);
platform::Result<ID> IDFromPrivateKey(const crypto::PrivKey& k);
bool MatchesPublicKey(const ID& id, const crypto::PubKey& k);
bool MatchesPrivateKey(const ID& id, const crypto::PrivKey& k);
// The key inlined in an identity ID; ErrNoPublicKey for a hashed one.
platform::Result<crypto::PubKeyPtr> ExtractPublicKey(const ID& id);
// ErrEmptyPeerID for the empty ID.
platform::Result<void> Validate(const ID& id);
// The bytes must be a valid multihash.
platform::Result<ID> IDFromBytes(platform::ByteView b);
platform::Result<ID> IDFromString(std::string_view raw);

// Text forms: base58 multihash ("Qm...", "1...") or a CID of the libp2p-key codec in any
// multibase. Errors: "failed to parse peer ID: %s", and FromCid's.
platform::Result<ID> Decode(std::string_view text);
inline platform::Result<ID> IDB58Decode(std::string_view text) { return Decode(text); }
inline std::string Encode(const ID& id) { return id.String(); }
inline std::string IDB58Encode(const ID& id) { return id.String(); }
// The multihash of a CID whose codec is libp2p-key (0x72); otherwise
// "can't convert CID of type %s to a peer ID".
platform::Result<ID> FromCid(const platform::cid::Cid& c);

// An ID and the transport addresses (without /p2p) at which the peer is reached.
struct AddrInfo {
  peer::ID ID;
  std::vector<multiaddr::Multiaddr> Addrs;

  // "{<id>: [<addr> <addr>]}"
  std::string String() const;
  // {"Addrs": [texts] or null, "ID": base58}
  std::string MarshalJSON() const;
  // Reads "ID" (Decode; its error returned, the ID unchanged) and appends each text of "Addrs".
  // Errors for a missing or non-string "ID" or a bad address; nothing changes on error.
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

// The transport part (none when the address is only /p2p/<id>) and the ID of a trailing p2p
// component; the whole address and the empty ID when there is none.
std::pair<std::optional<multiaddr::Multiaddr>, ID> SplitAddr(const std::optional<multiaddr::Multiaddr>& m);
platform::Result<AddrInfo> AddrInfoFromP2pAddr(const multiaddr::Multiaddr& m);
// One record per distinct ID (order unspecified), addresses in input order.
platform::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(const std::vector<multiaddr::Multiaddr>& addrs);
// Each address with /p2p/<id> appended; the bare /p2p/<id> when there is none.
platform::Result<std::vector<multiaddr::Multiaddr>> AddrInfoToP2pAddrs(const AddrInfo& info);

// Puts `peers` in a uniformly random order (a Fisher-Yates shuffle on one generator shared by
// every caller, seeded from the system's random source). Any thread.
void ShuffleAddrInfos(std::vector<AddrInfo>& peers);

// A thread-safe set of IDs, optionally bounded.
class Set {
 public:
  Set() : size_(-1) {}
  explicit Set(int limit) : size_(limit) {}
  // Adds whatever the limit.
  void Add(const ID& id);
  // Adds when not a member and below the limit; false otherwise.
  bool TryAdd(const ID& id);
  bool Contains(const ID& id) const;
  int Size() const;
  std::vector<ID> Peers() const;

 private:
  mutable std::shared_mutex lk_;
  std::unordered_set<ID, IDHash> ps_;
  int size_;
};
inline std::unique_ptr<Set> NewSet() { return std::make_unique<Set>(); }
inline std::unique_ptr<Set> NewLimitedSet(int size) { return std::make_unique<Set>(size); }

}  // namespace p2p::core::peer
