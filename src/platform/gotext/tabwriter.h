// Elastic tab stops as Go's text/tabwriter writes them with a blank as the padding character and
// no flags: a cell is text ended by a tab; each column of a run of consecutive lines that have
// that column is as wide as its widest cell plus `padding`, and at least `minwidth`; the text
// after a line's last tab is not a cell and is written as it is. Widths count runes. Pure
// function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::gotext {

std::string TabAlign(std::string_view text, int minwidth, int padding);

}  // namespace platform::gotext
