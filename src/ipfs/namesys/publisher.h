// The IPNS publisher: builds the next signed record of a key, keeps it in the repository's
// datastore (under IpnsDsKey) and puts it, with the public key when the peer ID cannot carry
// it, into the routing value store.
//
// Sequence numbers: a key's first record has 0; publishing another path adds 1; publishing the
// same path again keeps it. The stored copy is the memory of this, so it is written and synced
// before anything goes to routing; a failed routing put leaves it in place for the
// republisher. Publishes through one publisher are serialised up to that sync. Any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipfs/namesys/namesys.h"
#include "ipfs/pinner/pin.h"
#include "p2p/core/peer/peer.h"
#include "p2p/ipns/record.h"

namespace ipfs::namesys {

// The context value that sets a publish's record TTL ("ipns-publish-ttl").
const platform::concurrency::ContextKey<std::chrono::nanoseconds>& PublishTTLKey();
std::optional<std::chrono::nanoseconds> checkCtxTTL(const Context& ctx);

inline constexpr std::chrono::hours DefaultRecordEOL{24};
inline constexpr std::chrono::seconds DefaultResolverCacheTTL{60};

// "/ipns/" followed by the unpadded upper-case base32 text of the peer ID's bytes.
platform::datastore::Key IpnsDsKey(const p2p::core::peer::ID& id);
// The peer ID of such a key's last component (either letter case).
Result<p2p::core::peer::ID> PeerIDFromDsKey(std::string_view rest);

class IpnsPublisher final : public Publisher {
 public:
  IpnsPublisher(std::shared_ptr<p2p::core::routing::ValueStore> routing,
                std::shared_ptr<platform::datastore::Datastore> ds,
                std::function<Time()> now = nullptr);

  Result<void> Publish(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                       std::string_view path) override;
  Result<void> PublishWithEOL(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                              std::string_view path, const Time& eol) override;
  // The last record published for `id`: the stored copy, else (with checkRouting) the one
  // routing holds; none when neither has one.
  Result<std::optional<p2p::ipns::IpnsEntry>> GetPublished(const Context& ctx,
                                                          const p2p::core::peer::ID& id,
                                                          bool checkRouting);
  // Every stored record by peer ID; entries that do not parse are logged and skipped.
  Result<std::map<p2p::core::peer::ID, p2p::ipns::IpnsEntry>> ListPublished(const Context& ctx);

 private:
  Result<p2p::ipns::IpnsEntry> updateRecord(const Context& ctx, const p2p::core::crypto::PrivKey& sk,
                                            std::string_view path, const Time& eol);

  std::shared_ptr<p2p::core::routing::ValueStore> routing_;
  std::shared_ptr<platform::datastore::Datastore> ds_;
  std::function<Time()> now_;
  std::mutex mu_;  // held through updateRecord
};

// Puts `rec` (with `pk` embedded when the ID does not inline it) under "/ipns/" and, when it
// was embedded, `pk` under "/pk/", both at once; the first failure is returned.
Result<void> PutRecordToRouting(const Context& ctx, std::shared_ptr<p2p::core::routing::ValueStore> r,
                                const p2p::core::crypto::PubKey& pk, p2p::ipns::IpnsEntry rec);

// Gives `sk` its first record: the empty directory, pinned recursively, published through `pub`.
Result<void> InitializeKeyspace(const Context& ctx, Publisher& pub, pinner::Pinner& pins,
                                const p2p::core::crypto::PrivKey& sk);

}  // namespace ipfs::namesys
