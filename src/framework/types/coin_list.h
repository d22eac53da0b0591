// List algorithms shared by Coins and DecCoins: validity, duplicate search, the sorted merge and
// the binary search. Internal to the coin types; a coin type provides Denom, Amount (with
// IsZero, IsPositive, IsNegative) and Add.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/types/coin.h"

namespace framework::types::coinlist {

inline bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

template <class List>
bool IsValid(const List& coins) {
  if (coins.empty()) return true;
  if (!ValidateDenom(coins[0].Denom) || !coins[0].Amount.IsPositive()) return false;
  std::string_view low = coins[0].Denom;
  for (size_t i = 1; i < coins.size(); ++i) {
    const auto& c = coins[i];
    if (HasUpper(c.Denom) || c.Denom <= low || !c.Amount.IsPositive()) return false;
    low = c.Denom;
  }
  return true;
}

// Index of the first entry whose denomination equals the one before it; -1 when none.
template <class List>
int64_t FindDup(const List& coins) {
  for (size_t i = 1; i < coins.size(); ++i) {
    if (coins[i].Denom == coins[i - 1].Denom) return static_cast<int64_t>(i);
  }
  return -1;
}

template <class List>
List RemoveZero(const List& coins) {
  List out;
  for (const auto& c : coins) {
    if (!c.Amount.IsZero()) out.push_back(c);
  }
  return out;
}

// Merge of two sorted lists: equal denominations added, zero results dropped, negative kept.
template <class List>
List SafeAdd(const List& a, const List& b) {
  List out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (true) {
    if (i == a.size()) {
      for (; j < b.size(); ++j) {
        if (!b[j].Amount.IsZero()) out.push_back(b[j]);
      }
      return out;
    }
    if (j == b.size()) {
      for (; i < a.size(); ++i) {
        if (!a[i].Amount.IsZero()) out.push_back(a[i]);
      }
      return out;
    }
    int c = a[i].Denom.compare(b[j].Denom);
    if (c < 0) {
      if (!a[i].Amount.IsZero()) out.push_back(a[i]);
      ++i;
    } else if (c == 0) {
      auto sum = a[i].Add(b[j]);
      if (!sum.Amount.IsZero()) out.push_back(std::move(sum));
      ++i;
      ++j;
    } else {
      if (!b[j].Amount.IsZero()) out.push_back(b[j]);
      ++j;
    }
  }
}

// Binary search in a sorted list; null when absent.
template <class List>
const typename List::value_type* Find(const List& coins, std::string_view denom) {
  size_t lo = 0, hi = coins.size();
  while (hi > lo) {
    size_t n = hi - lo;
    if (n == 1) return coins[lo].Denom == denom ? &coins[lo] : nullptr;
    size_t mid = lo + n / 2;
    int c = denom.compare(coins[mid].Denom);
    if (c < 0) {
      hi = mid;
    } else if (c == 0) {
      return &coins[mid];
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

[[noreturn]] void ThrowIndex(size_t i, size_t len);

}  // namespace framework::types::coinlist
