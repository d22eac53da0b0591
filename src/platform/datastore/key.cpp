#include "platform/datastore/key.h"

#include <algorithm>

namespace platform::datastore {

std::string CleanKey(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view e = s.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

Key::Key(std::string_view s) : s_(CleanKey(s)) {}

Key Key::Raw(std::string s) {
  Key k;
  k.s_ = std::move(s);
  return k;
}

Key Key::WithNamespaces(const std::vector<std::string>& ns) {
  std::string s;
  for (const auto& n : ns) s += "/" + n;
  return Key(s);
}

std::vector<std::string> Key::List() const {
  std::vector<std::string> out;
  size_t i = 1;
  while (i < s_.size()) {
    size_t j = s_.find('/', i);
    if (j == std::string::npos) j = s_.size();
    out.emplace_back(s_.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Key::BaseNamespace() const { return s_.substr(s_.rfind('/') + 1); }

std::string Key::Type() const {
  std::string b = BaseNamespace();
  size_t c = b.rfind(':');
  return c == std::string::npos ? "" : b.substr(0, c);
}

std::string Key::Name() const {
  std::string b = BaseNamespace();
  size_t c = b.rfind(':');
  return c == std::string::npos ? b : b.substr(c + 1);
}

Key Key::Parent() const {
  size_t p = s_.rfind('/');
  return p == 0 ? Key() : Raw(s_.substr(0, p));
}

Key Key::Child(const Key& k) const {
  if (s_ == "/") return k;
  if (k.s_ == "/") return *this;
  return Raw(s_ + k.s_);
}

Key Key::ChildString(std::string_view s) const { return Key(s_ + "/" + std::string(s)); }

Key Key::Instance(std::string_view s) const { return Key(s_ + ":" + std::string(s)); }

Key Key::Reverse() const {
  auto l = List();
  std::reverse(l.begin(), l.end());
  return WithNamespaces(l);
}

Key Key::Path() const {
  std::string t = Type();
  Key parent = Parent();
  return t.empty() ? parent : parent.ChildString(t);
}

bool Key::IsAncestorOf(const Key& other) const {
  if (s_ == "/") return other.s_ != "/";
  return other.s_.size() > s_.size() && other.s_.starts_with(s_) && other.s_[s_.size()] == '/';
}

bool Key::IsTopLevel() const { return s_ != "/" && s_.find('/', 1) == std::string::npos; }

std::strong_ordering operator<=>(const Key& a, const Key& b) {
  // Comparing with "/" ranked below every other byte orders keys element by element.
  size_t n = std::min(a.s_.size(), b.s_.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a.s_[i]);
    unsigned char y = static_cast<unsigned char>(b.s_[i]);
    if (x == y) continue;
    if (x == '/') return std::strong_ordering::less;
    if (y == '/') return std::strong_ordering::greater;
    return x <=> y;
  }
  return a.s_.size() <=> b.s_.size();
}

}  // namespace platform::datastore
