// A library linked without the sanitizer builds' export map: it exports its copy of
// std::set<uint64_t>'s code, which the export check must name.
#include <cstddef>
#include <cstdint>
#include <set>

std::size_t CountDistinct(const std::uint64_t* values, std::size_t n) {
  std::set<std::uint64_t> seen(values, values + n);
  return seen.size();
}
