// Chaining ante decorators into one ante handler.
//
// ChainAnteDecorators(d1, ..., dn) gives a handler that runs d1 with the caller's context, and d1
// decides whether to call the rest of the chain (d2, ..., dn, then the Terminator) and with which
// context. The handler's answer is d1's. A handler holds only the decorator list; it keeps no
// state between runs, and may be run from any thread if its decorators allow it.
#pragma once

#include <memory>
#include <vector>

#include "framework/types/tx_msg.h"

namespace framework::types {

// Closes an ante chain: answers the context it was given, unchanged, and no error.
class Terminator final : public AnteDecorator {
 public:
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                        const AnteHandler* next) const override;
};

// A Terminator is appended unless the list already ends with one. An empty list raises
// platform::Panic("runtime error: index out of range [-1]").
AnteHandler ChainAnteDecorators(std::vector<std::shared_ptr<const AnteDecorator>> chain);

}  // namespace framework::types
