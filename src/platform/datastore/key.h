// Hierarchical datastore keys: texts like "/blocks/CIQ..." or "/local/pins", cleaned as a
// path (a leading "/", no empty, "." or ".." elements, no trailing "/"; the empty text is "/").
// Keys are values, safe to share between threads.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace platform::datastore {

class Key {
 public:
  // The root key "/".
  Key() : s_("/") {}
  // The cleaned form of `s`.
  explicit Key(std::string_view s);
  // A key used as given, without cleaning; the caller guarantees it is already clean.
  static Key Raw(std::string s);
  // "/" + namespaces joined by "/", cleaned.
  static Key WithNamespaces(const std::vector<std::string>& ns);

  const std::string& String() const { return s_; }
  // The elements ("/a/b" gives {"a", "b"}; the root gives none).
  std::vector<std::string> List() const;
  // The last element ("" for the root).
  std::string BaseNamespace() const;
  // The type and value parts of the last element "type:value" ("" when there is no colon,
  // then the value is the whole element).
  std::string Type() const;
  std::string Name() const;
  // The key with the last element removed ("/" for keys of one element and for the root).
  Key Parent() const;
  Key Child(const Key& k) const;
  Key ChildString(std::string_view s) const;
  // This key with ":" + s appended to its last element.
  Key Instance(std::string_view s) const;
  // The key with elements in reverse order.
  Key Reverse() const;
  // The parent followed by the type of the last element ("/a/b:c" gives "/a/b").
  Key Path() const;
  bool IsAncestorOf(const Key& other) const;
  bool IsDescendantOf(const Key& other) const { return other.IsAncestorOf(*this); }
  bool IsTopLevel() const;

  friend bool operator==(const Key& a, const Key& b) { return a.s_ == b.s_; }
  // Element by element ("/a" < "/a/b" < "/a0"): the order queries return keys in.
  friend std::strong_ordering operator<=>(const Key& a, const Key& b);

 private:
  std::string s_;
};

// Cleans a key text as described above.
std::string CleanKey(std::string_view s);

}  // namespace platform::datastore
