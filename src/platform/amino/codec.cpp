#include "platform/amino/codec.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/amino/json.h"
#include "platform/encoding/hex.h"

namespace platform::amino {

void Codec::CheckOpen(std::string_view what) const {
  if (sealed_) throw Panic(fmt::format("codec sealed: cannot register {}", what));
}

namespace detail {

size_t NextTypeSlot() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

void Codec::Add(std::unique_ptr<ConcreteInfo> info, size_t slot) {
  CheckOpen(info->name);
  if (by_name_.contains(info->name)) {
    throw Panic(fmt::format("name <{}> already registered", info->name));
  }
  if (by_type_.contains(info->type)) {
    throw Panic(fmt::format("type {} already registered (as <{}>)", info->type.name(),
                            by_type_.at(info->type)->name));
  }
  if (auto it = by_prefix_.find(info->disfix.prefix); it != by_prefix_.end()) {
    // Two names with one prefix would make decoding ambiguous; no registered name of this
    // system collides, so a collision is a mistake in a new name.
    throw Panic(fmt::format("prefix {} of <{}> conflicts with <{}>",
                            encoding::HexEncodeUpper(info->disfix.prefix), info->name,
                            it->second->name));
  }
  const ConcreteInfo* p = info.get();
  by_name_.emplace(p->name, p);
  by_type_.emplace(p->type, p);
  by_prefix_.emplace(p->disfix.prefix, p);
  if (by_slot_.size() <= slot) by_slot_.resize(slot + 1, nullptr);
  by_slot_[slot] = p;
  concretes_.push_back(std::move(info));
}

const ConcreteInfo* Codec::LookupType(std::type_index t) const {
  if (by_type_.empty()) return nullptr;  // spares hashing the type's name
  auto it = by_type_.find(t);
  return it == by_type_.end() ? nullptr : it->second;
}

const ConcreteInfo* Codec::LookupPrefix(const PrefixBytes& p) const {
  auto it = by_prefix_.find(p);
  return it == by_prefix_.end() ? nullptr : it->second;
}

const ConcreteInfo* Codec::LookupName(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string Codec::InterfaceName(std::type_index t) const {
  auto it = interfaces_.find(t);
  return it == interfaces_.end() ? std::string(t.name()) : it->second;
}

namespace detail {

Result<Wrapped> ReadWrapped(const json::Node& n) {
  if (n.kind != json::Node::Kind::kObject) {
    return Err(fmt::format("expected a {{\"type\", \"value\"}} object, got {}", n.KindName()));
  }
  Wrapped out;
  bool have_type = false;
  for (const json::Node& m : n.children) {
    if (m.key == "type") {
      if (m.kind != json::Node::Kind::kString) {
        return Err(fmt::format("JSON \"type\" must be a string, got {}", m.KindName()));
      }
      out.type = m.text;
      have_type = true;
    } else if (m.key == "value") {
      out.value = &m;
    } else {
      return Err(fmt::format("unexpected member \"{}\" beside \"type\" and \"value\"", m.key));
    }
  }
  if (!have_type) return Err("JSON object is missing its \"type\"");
  return out;
}

}  // namespace detail

}  // namespace platform::amino
