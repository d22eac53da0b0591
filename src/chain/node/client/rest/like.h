// Patterns for the searches' containment tests.
#pragma once

#include <string>
#include <string_view>

namespace chain::node::client::rest {

// A LIKE pattern (for "... LIKE ? ESCAPE '\'") that matches texts containing `word` as typed:
// its "%", "_" and "\" match only themselves. Pure; any thread.
std::string LikeContains(std::string_view word);

}  // namespace chain::node::client::rest
