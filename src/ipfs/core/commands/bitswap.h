// The bitswap command group: the block exchange's counters and partners, the blocks wanted by
// the node or by a partner, the ledger kept for one partner, and a reprovide run on request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/cid/cid.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

struct bitswapStat {
  int64_t ProvideBufLen = 0;
  std::optional<std::vector<CidLink>> Wantlist;  // [] when nothing is wanted
  std::vector<std::string> Peers;               // sorted
  uint64_t BlocksReceived = 0;
  uint64_t DataReceived = 0;
  uint64_t BlocksSent = 0;
  uint64_t DataSent = 0;
  uint64_t DupBlksReceived = 0;
  uint64_t DupDataReceived = 0;
  uint64_t MessagesReceived = 0;
  static constexpr std::string_view kTypeName = "*bitswap.Stat";
  static constexpr std::string_view kXmlName = "Stat";
  static constexpr auto JsonFields() {
    using platform::json::Field;
    using S = bitswapStat;
    return platform::json::Fields(
        "bitswap.Stat", Field("ProvideBufLen", &S::ProvideBufLen), Field("Wantlist", &S::Wantlist),
        Field("Peers", &S::Peers), Field("BlocksReceived", &S::BlocksReceived),
        Field("DataReceived", &S::DataReceived), Field("BlocksSent", &S::BlocksSent),
        Field("DataSent", &S::DataSent), Field("DupBlksReceived", &S::DupBlksReceived),
        Field("DupDataReceived", &S::DupDataReceived),
        Field("MessagesReceived", &S::MessagesReceived));
  }
};

// The node's own wantlist is a present list ([] when empty); a partner's is null when the
// engine holds none for it.
struct KeyList {
  std::optional<std::vector<CidLink>> Keys;
  static constexpr std::string_view kTypeName = "*commands.KeyList";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.KeyList", platform::json::Field("Keys", &KeyList::Keys));
  }
};

struct bitswapReceipt {
  std::string Peer;
  double Value = 0;
  uint64_t Sent = 0;
  uint64_t Recv = 0;
  uint64_t Exchanged = 0;
  static constexpr std::string_view kTypeName = "*decision.Receipt";
  static constexpr std::string_view kXmlName = "Receipt";
  static constexpr auto JsonFields() {
    using platform::json::Field;
    using R = bitswapReceipt;
    return platform::json::Fields("decision.Receipt", Field("Peer", &R::Peer), Field("Value", &R::Value),
                                  Field("Sent", &R::Sent), Field("Recv", &R::Recv),
                                  Field("Exchanged", &R::Exchanged));
  }
};

std::shared_ptr<cmds::Command> BitswapCmd();
// The record `bitswap stat` and `stats bitswap` share.
std::shared_ptr<cmds::Command> bitswapStatCmd();

}  // namespace ipfs::core::commands
