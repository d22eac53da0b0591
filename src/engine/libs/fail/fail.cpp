#include "engine/libs/fail/fail.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace engine::libs::fail {
namespace {

// The process-wide count of crossings.
std::atomic<int64_t> gCallIndex{0};

bool EnvIndex(int64_t* out) {
  const char* v = std::getenv("FAIL_TEST_INDEX");
  if (!v || !*v) return false;
  const char* begin = v;
  const char* end = v + std::strlen(v);
  if (*begin == '+') ++begin;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(begin, end, n, 10);
  if (ec != std::errc() || p != end || begin == end) return false;
  if (n < 0) return false;
  *out = n;
  return true;
}

}  // namespace

void Fail() {
  int64_t want;
  if (!EnvIndex(&want)) return;
  if (gCallIndex.load() == want) Exit();
  gCallIndex.fetch_add(1);
}

void Exit() {
  std::fflush(nullptr);
  std::string line = "*** fail-test " + std::to_string(gCallIndex.load()) + " ***\n";
  ssize_t n = ::write(1, line.data(), line.size());
  (void)n;
  std::_Exit(1);
}

}  // namespace engine::libs::fail
