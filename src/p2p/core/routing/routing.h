// Routing contracts: the interfaces every content, peer and value router fulfils, the options of
// value operations, the query events a long-running query publishes to whoever registered for
// them on its context, and the public-key look-up shared by the name system and the routers.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace p2p::core::routing {

using platform::concurrency::Chan;
using platform::concurrency::Context;

const platform::Error& ErrNotFound();      // "routing: not found"
const platform::Error& ErrNotSupported();  // "routing: operation or key not supported"

struct Options;
// Fills an Options record; an error stops Apply.
using Option = std::function<platform::Result<void>(Options&)>;

struct Options {
  bool Expired = false;  // expired records are accepted too
  bool Offline = false;  // answer from local state only
  std::optional<std::map<std::string, std::any>> Other;  // router-specific

  // Applies each option in order; the first error stops and is returned (earlier ones stay).
  platform::Result<void> Apply(const std::vector<Option>& opts);
  // An option that copies Expired and Offline and a shallow copy of Other into a record.
  Option ToOption() const;
};

enum QueryEventType : int {
  SendingQuery = 0,
  PeerResponse = 1,
  FinalPeer = 2,
  QueryError = 3,
  Provider = 4,
  Value = 5,
  AddingPeer = 6,
  DialingPeer = 7,
};

struct QueryEvent {
  peer::ID ID;
  QueryEventType Type = SendingQuery;
  // None and empty differ in the JSON form (null and []).
  std::optional<std::vector<std::shared_ptr<peer::AddrInfo>>> Responses;
  std::string Extra;

  // {"Extra":...,"ID":base58,"Responses":[...]|null,"Type":n}
  std::string MarshalJSON() const;
  // Decodes the four members; a non-empty "ID" must decode (else nothing changes), an empty one
  // leaves the ID as it was.
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

inline constexpr size_t QueryEventBufferSize = 16;

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// A context carrying a new event channel (16 places) and the channel's receiving end. The channel
// is closed once `ctx` ends; the caller reads until then.
std::pair<Context, Chan<QueryEventPtr>> RegisterForQueryEvents(const Context& ctx);

// Hands the event to the registration `ctx` carries, waiting for room; drops it when there is no
// registration, the channel is closed, or the registering context or `ctx` ends first. Events of
// one registration arrive in publishing order.
void PublishQueryEvent(const Context& ctx, QueryEventPtr ev);

// ---- router contracts -------------------------------------------------------------------------

class ContentRouting {
 public:
  virtual ~ContentRouting() = default;
  virtual Chan<peer::AddrInfo> FindProvidersAsync(const Context& ctx, const platform::cid::Cid& c, int count) = 0;
  virtual platform::Result<void> Provide(const Context& ctx, const platform::cid::Cid& c, bool broadcast) = 0;
};

class PeerRouting {
 public:
  virtual ~PeerRouting() = default;
  virtual platform::Result<peer::AddrInfo> FindPeer(const Context& ctx, const peer::ID& id) = 0;
};

class ValueStore {
 public:
  virtual ~ValueStore() = default;
  virtual platform::Result<platform::Bytes> GetValue(const Context& ctx, std::string_view key,
                                                     const std::vector<Option>& opts = {}) = 0;
  virtual platform::Result<void> PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                                          const std::vector<Option>& opts = {}) = 0;
  virtual platform::Result<Chan<platform::Bytes>> SearchValue(const Context& ctx, std::string_view key,
                                                              const std::vector<Option>& opts = {}) = 0;
};

class Routing : public ContentRouting, public PeerRouting, public ValueStore {
 public:
  virtual platform::Result<void> Bootstrap(const Context& ctx) = 0;
};

class PubKeyFetcher {
 public:
  virtual ~PubKeyFetcher() = default;
  virtual platform::Result<crypto::PubKeyPtr> GetPublicKey(const Context& ctx, const peer::ID& id) = 0;
};

// The key of `id`: inlined in the ID, else from the store's own GetPublicKey when it is a
// PubKeyFetcher, else the store's value under "/pk/" + the ID's raw bytes.
platform::Result<crypto::PubKeyPtr> GetPublicKey(ValueStore& store, const Context& ctx, const peer::ID& id);

}  // namespace p2p::core::routing
