// Fail points: `Fail` ends the process at the n-th crossing of a marked point when the
// environment variable "FAIL_TEST_INDEX" holds n (counting from 0), printing
// "*** fail-test <n> ***". Without the variable, or with one that is not a non-negative decimal
// integer, it does nothing. Safe from any thread.
#pragma once

namespace engine::libs::fail {

void Fail();
[[noreturn]] void Exit();

}  // namespace engine::libs::fail
