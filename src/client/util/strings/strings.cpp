#include "client/util/strings/strings.h"

namespace client::util::strings {

std::string StringBalance(std::string_view amount) {
  if (amount.find('.') == std::string_view::npos) return std::string(amount);
  std::string_view suffix;
  if (amount.find("kqz") != std::string_view::npos) {
    // The denomination sits at the end of a coin text.
    size_t cut = amount.size() >= 3 ? amount.size() - 3 : 0;
    suffix = amount.substr(cut);
    amount = amount.substr(0, cut);
  }
  if (amount.find('.') != std::string_view::npos) {
    while (!amount.empty() && amount.back() == '0') amount.remove_suffix(1);
    if (!amount.empty() && amount.back() == '.') amount.remove_suffix(1);
  }
  return std::string(amount) + std::string(suffix);
}

std::string StringCombineSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inSpace = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (space) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out += c;
      inSpace = false;
    }
  }
  return out;
}

}  // namespace client::util::strings
