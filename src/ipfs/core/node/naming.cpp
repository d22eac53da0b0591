#include "ipfs/core/node/naming.h"

#include "platform/gotext/duration.h"

namespace ipfs::core::node {

using namespace std::chrono_literals;

std::shared_ptr<NamespacedValidator> RecordValidator(std::shared_ptr<Validator> ipns) {
  auto v = std::make_shared<NamespacedValidator>();
  v->namespaces["pk"] = std::make_shared<PublicKeyValidator>();
  if (ipns) v->namespaces["ipns"] = std::move(ipns);
  return v;
}

Result<void> IpnsRepublisher(const IpnsSettings& s, lcProcess lp, std::shared_ptr<Republisher> r) {
  r->SetInterval(kDefaultRepublishInterval);
  r->SetRecordLifetime(kDefaultRecordLifetime);
  if (s.RepublishPeriod != 0ns) {
    if (!Debug() && (s.RepublishPeriod < 1min || s.RepublishPeriod > 24h)) {
      return platform::Err("config setting IPNS.RepublishPeriod is not between 1min and 1day: " +
                           platform::gotext::FormatDuration(s.RepublishPeriod.count()));
    }
    r->SetInterval(s.RepublishPeriod);
  }
  if (s.RecordLifetime != 0ns) r->SetRecordLifetime(s.RecordLifetime);
  lp.Append("ipns-republisher", [r](Context ctx) { r->Run(std::move(ctx)); });
  return {};
}

}  // namespace ipfs::core::node
