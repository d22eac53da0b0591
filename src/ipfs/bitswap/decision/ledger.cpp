#include "ipfs/bitswap/decision/ledger.h"

#include "ipfs/log/eventlog.h"
#include "platform/json/writer.h"

namespace ipfs::bitswap::decision {

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("engine"));
  return *log;
}
}  // namespace

void ledger::SentBytes(size_t n) {
  ++exchangeCount;
  lastExchange = Clock::now();
  Accounting.BytesSent += n;
}

void ledger::ReceivedBytes(size_t n) {
  ++exchangeCount;
  lastExchange = Clock::now();
  Accounting.BytesRecv += n;
}

void ledger::Wants(const platform::cid::Cid& c, int64_t priority) {
  if (Log()->Leveled().Enabled(ipfs::log::LevelDebug)) Log()->Debugf("peer {} wants {}", Partner.String(), c.String());
  wantList.Add(c, priority);
}

bool ledger::AddWant(const platform::cid::Cid& c, int64_t priority, bool held) {
  const bool present = wantList.Contains(c).second;
  if (!present) {
    const size_t lackingN = lacking.size();
    const size_t heldN = wantList.Len() - lackingN;
    if ((held ? heldN : lackingN) >= kMaxWantsPerPeer) return false;
  }
  Wants(c, priority);
  if (held) {
    lacking.erase(c);
  } else if (!present) {
    lacking.insert(c);
  }
  return true;
}

Receipt ledger::receipt() const {
  return Receipt{Partner.String(), Accounting.Value(), Accounting.BytesSent, Accounting.BytesRecv, exchangeCount};
}

platform::Result<std::string> ReceiptJSON(const Receipt& r) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("Peer");
  w.String(r.Peer);
  w.Key("Value");
  w.Float(r.Value);
  w.Key("Sent");
  w.Uint(r.Sent);
  w.Key("Recv");
  w.Uint(r.Recv);
  w.Key("Exchanged");
  w.Uint(r.Exchanged);
  w.EndObject();
  return w.Finish();
}

}  // namespace ipfs::bitswap::decision
