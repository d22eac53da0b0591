#include "chain/util/price.h"

#include "framework/types/dec.h"

namespace chain::util {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

platform::Result<bool> JudgePrice(std::string_view text) {
  const std::string_view s = Trim(text);
  auto invalid = [&] { return platform::Err("invalid coin expression: " + std::string(text)); };
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return invalid();
  size_t fraction = 0;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fraction;
    if (fraction > 6) return invalid();
  }
  const std::string_view amount = s.substr(0, i);
  while (i < s.size() && IsBlank(s[i])) ++i;
  const std::string_view denom = s.substr(i);
  if (denom.size() < 2 || denom.size() > 16 || !IsLower(denom[0])) return invalid();
  for (char c : denom.substr(1)) {
    if (!IsLower(c) && !IsDigit(c)) return invalid();
  }
  auto dec = framework::types::Dec::NewDecFromStr(amount);
  if (!dec) return std::unexpected(dec.error());
  if (point && fraction == 0) return platform::Err("invalid coin expression: " + std::string(text));
  // Whole millionths: the amount times 1,000,000 has no fraction left.
  const auto scaled = dec->Mul(framework::types::Dec::NewDec(1'000'000));
  return scaled.Equal(scaled.TruncateDec());
}

std::string StringBalance(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return std::string(text);
  std::string_view suffix;
  std::string_view body = text;
  if (body.ends_with("kqz")) {
    suffix = "kqz";
    body.remove_suffix(3);
  }
  if (body.find('.') == std::string_view::npos) return std::string(text);
  while (body.back() == '0') body.remove_suffix(1);
  if (body.back() == '.') body.remove_suffix(1);
  return std::string(body) + std::string(suffix);
}

}  // namespace chain::util
