// Naming services of the node: the record validator that routers use to accept or refuse
// records, and the republisher that keeps the node's own name records alive.
//
// The validator dispatches on the record key's namespace: "/pk/<multihash>" holds a public
// key whose hash is the key; "/ipns/..." goes to the name records' validator, which the name
// system supplies (it looks keys up in the node's peer store). Other namespaces are refused.
//
// The republisher itself belongs to the name system; the node only configures its interval and
// record lifetime and runs its loop as a child of the node's base process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ipfs/core/node/lifecycle.h"
#include "ipfs/core/node/provider.h"
#include "p2p/record/validator.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace ipfs::core::node {

// The record validators live with the routing layer; the node names them here.
using Validator = p2p::record::Validator;
using PublicKeyValidator = p2p::record::PublicKeyValidator;
using NamespacedValidator = p2p::record::NamespacedValidator;

// "pk" and, when the name system gives one, "ipns".
std::shared_ptr<NamespacedValidator> RecordValidator(std::shared_ptr<Validator> ipns);

// The name system's republisher, as far as the node drives it.
class Republisher {
 public:
  virtual ~Republisher() = default;
  virtual void SetInterval(std::chrono::nanoseconds d) = 0;
  virtual void SetRecordLifetime(std::chrono::nanoseconds d) = 0;
  // Runs until the context ends.
  virtual void Run(Context ctx) = 0;
};

// The republisher's defaults: every 4 hours, records valid for 24 hours.
inline constexpr std::chrono::hours kDefaultRepublishInterval{4};
inline constexpr std::chrono::hours kDefaultRecordLifetime{24};

// Configures `r` (the defaults, then the settings that are not zero, the period checked again
// against 1 min to 24 h unless debugging) and appends its loop to the life cycle.
Result<void> IpnsRepublisher(const IpnsSettings& s, lcProcess lp, std::shared_ptr<Republisher> r);

}  // namespace ipfs::core::node
