// The per-event writers of the replay: one function per event type, each bringing the index
// rows of one event into line with the chain. Internal to the replay (replay.cpp); declared here
// so that each writer's rules stay readable on their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/db/blockchain/events.h"
#include "chain/db/blockchain/replay.h"
#include "platform/error.h"
#include "platform/sql/database.h"

namespace chain::db::blockchain::writers {

// What a writer sees of one event.
struct Ctx {
  platform::sql::Database& bl;
  const ReplayEnv& env;
  const std::function<std::string(std::string_view)>& balance;
  int64_t height = 0;
  int64_t blockTime = 0;
  int64_t result = 0;  // 1 success; 0 failure or no result recorded
  std::string hash;
  std::map<std::string, std::string> attrs;
  size_t attrCount = 0;  // the event's number of attributes
  uint32_t split = 0;    // an award event: its split's position among its transaction's splits
  // Publishers whose average rate is due: recomputed once each when the block's events are done
  // (nothing reads the average in between, so once per block gives the same index).
  std::vector<std::string>* rateDue = nullptr;

  // The attribute, "" when the event lacks it.
  std::string A(const std::string& key) const;
  std::string Now() const;
  std::string BlockTimeText() const;
  std::string Balance(std::string_view account) const { return balance(account); }
  // sensitiveCopyright: a mark is 1 when either text hits the list.
  std::pair<int, int> Marks(std::string_view title, std::string_view files) const;
};

// Whether a statement failure is one of the file itself (busy, full, I/O, damage), for which the
// whole height must roll back, rather than one of the row (a constraint, a type).
bool IsFileFailure(const platform::Error& e);
// Logs `text` with the error; answers the error when the height must roll back.
platform::Result<void> Soft(const platform::Error& e, std::string_view text);
// The integer that decimal digits spell, 0 for anything else.
int64_t DecimalValue(std::string_view text);

// Every writer answers an error only for a failure of the file itself.
using Writer = platform::Result<void> (*)(Ctx&);
// The writer of an event type; null for "withdraw-community-reward" and unknown types.
Writer Find(std::string_view type);
// Whether the type is one the replay knows (with or without a writer).
bool Known(std::string_view type);

platform::Result<void> calculation(Ctx& c, const std::string& account);
// Marks the account's average rate as due (calculation at the end of the block's events).
void CalculationDue(Ctx& c, const std::string& account);

}  // namespace chain::db::blockchain::writers
