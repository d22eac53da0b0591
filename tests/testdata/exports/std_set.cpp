// A library linked without the sanitizer builds' export map: it exports its copy of
// std::set<uint64_t>'s code, which the export check must name. The set's members are
// instantiated here whole, and so is the insert a set of numbers calls (an inline caller would
// otherwise take it in, leaving nothing exported).
#include <cstdint>
#include <set>

template class std::set<std::uint64_t>;
template std::pair<std::_Rb_tree_iterator<std::uint64_t>, bool>
std::_Rb_tree<std::uint64_t, std::uint64_t, std::_Identity<std::uint64_t>, std::less<std::uint64_t>,
              std::allocator<std::uint64_t>>::_M_insert_unique<const std::uint64_t&>(const std::uint64_t&);
