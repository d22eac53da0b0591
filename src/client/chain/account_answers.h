// The chain REST server's answers about one address that the wallet shows on every refresh, its
// balances and its bound publisher, kept while the chain node has committed no block since they
// were given. A kept answer is exactly what the server would answer at that moment, never an
// older state.
//
// Why that holds. The REST server answers both questions from the newest committed state, and
// that state changes only when the node commits a block. The node stores every block before it
// commits it (consensus and block sync alike; a restart replays stored blocks), so its
// stored-block height S is never below the committed height C that queries read, and C == S
// whenever no commit is under way. An answer known to come from the state of height h is thus
// the server's answer at any moment when S is h: C has not fallen since the answer was given at
// h, and it cannot be above S.
//
// How an answer's height is known. A balances answer names the height it was read at. A
// publisher answer names none; it came from height h when a balances answer of height h had
// been seen before the question went out (C was h or above then) and S was still h after the
// answer came back (C was h or below throughout). The first pair asked after a block therefore
// is usually not kept and the next one is. Reading S before and after the exchanges alone would
// not do: S moves to a new height before C does, so a state read between the two could be kept
// under the new height.
//
// Only successful answers are kept: failed exchanges, other statuses than 200 and bodies that
// do not decode are asked again every time. Answers of one height are kept at a time, so the
// cache holds no more than the addresses asked about since the last block.
//
// The height source must be the stored-block height of the node whose REST server the bridge
// calls, running in this process: another server commits blocks that this process does not see,
// so with none (a null source, or one that answers none) every call asks the server.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/records.h"
#include "platform/error.h"

namespace client::chain {

// The two answers about one address, as the bridge gives them.
struct AccountFigures {
  platform::Result<Balances> balances;
  // Empty id when the address is bound to no publisher.
  platform::Result<Publisher> publisher;
};

class AccountAnswers {
 public:
  // The stored-block height of the node the bridge reaches; none while it is not known.
  using StoredHeight = std::function<std::optional<int64_t>()>;
  // Runs `side` and `main`, at once where it can, and returns when both have ended.
  using Pair = std::function<void(const std::function<void()>& side, const std::function<void()>& main)>;

  explicit AccountAnswers(StoredHeight stored_height) : stored_height_(std::move(stored_height)) {}

  // The answers about `address` from `bridge`, kept ones while they hold; otherwise both
  // questions are asked, the publisher's as `pair`'s side.
  AccountFigures Get(const Bridge& bridge, const std::string& address, const Pair& pair);

 private:
  struct Kept {
    Balances balances;
    Publisher publisher;
  };
  std::optional<int64_t> Stored() const;

  const StoredHeight stored_height_;
  // The highest height any balances answer has named; -1 before the first.
  std::atomic<int64_t> seen_{-1};
  std::mutex mu_;
  int64_t height_ = -1;                           // guarded by mu_: the height of every kept pair
  std::unordered_map<std::string, Kept> kept_;    // guarded by mu_
};

// A height as the REST server writes it: decimal digits only, at most 18 of them.
std::optional<int64_t> ParseAnswerHeight(std::string_view text);

}  // namespace client::chain
