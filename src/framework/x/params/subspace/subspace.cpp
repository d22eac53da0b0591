#include "framework/x/params/subspace/subspace.h"

#include <atomic>

#include <mutex>

#include <fmt/format.h>

#include "framework/store/prefix/store.h"
#include "framework/types/coin.h"
#include "framework/types/dec.h"
#include "framework/types/int.h"

namespace framework::x::params::subspace {

using platform::Panic;

std::string TypeName(std::type_index t) {
  static const auto* names = new std::map<std::type_index, std::string>{
      {typeid(bool), "bool"},         {typeid(std::string), "string"},
      {typeid(int8_t), "int8"},       {typeid(int16_t), "int16"},
      {typeid(int32_t), "int32"},     {typeid(int64_t), "int64"},
      {typeid(uint8_t), "uint8"},     {typeid(uint16_t), "uint16"},
      {typeid(uint32_t), "uint32"},   {typeid(uint64_t), "uint64"},
      {typeid(double), "float64"},    {typeid(float), "float32"},
      {typeid(types::Int), "types.Int"}, {typeid(types::Dec), "types.Dec"},
      {typeid(types::Coin), "types.Coin"}, {typeid(types::Coins), "types.Coins"},
      {typeid(void), "<nil>"},
  };
  auto it = names->find(t);
  return it != names->end() ? it->second : std::string(t.name());
}

std::string TypeName(const std::any& v) {
  return v.has_value() ? TypeName(std::type_index(v.type())) : "<nil>";
}

platform::Result<void> ValidateFraction(const std::any& v, std::string_view negative, std::string_view large) {
  auto p = ValueAs<types::Dec>(v);
  if (!p) return std::unexpected(p.error());
  const types::Dec& d = **p;
  if (d.IsNegative()) return platform::Err(fmt::format("{}: {}", negative, d.String()));
  if (d.GT(types::Dec::OneDec())) return platform::Err(fmt::format("{}: {}", large, d.String()));
  return {};
}

KeyTable NewKeyTable(const ParamSetPairs& pairs) {
  KeyTable t;
  t.m_ = std::make_shared<std::map<std::string, Attribute, std::less<>>>();
  for (const auto& p : pairs) t.RegisterType(p);
  return t;
}

KeyTable& KeyTable::RegisterType(const ParamSetPair& psp) {
  if (psp.Key.empty()) throw Panic("cannot register ParamSetPair with an parameter empty key");
  if (!types::IsAlphaNumeric(psp.Key)) {
    throw Panic("cannot register ParamSetPair with a non-alphanumeric parameter key");
  }
  if (!psp.ValidatorFn) {
    throw Panic("cannot register ParamSetPair without a value validation function");
  }
  if (!m_) m_ = std::make_shared<std::map<std::string, Attribute, std::less<>>>();
  if (m_->contains(psp.Key)) throw Panic("duplicate parameter key");
  (*m_)[psp.Key] = Attribute{psp.Type, psp.ValidatorFn};
  return *this;
}

KeyTable& KeyTable::RegisterParamSet(ParamSet& ps) {
  for (const auto& p : ps.GetParamSetPairs()) RegisterType(p);
  return *this;
}

const Attribute* KeyTable::Find(std::string_view key) const {
  if (!m_) return nullptr;
  auto it = m_->find(key);
  return it == m_->end() ? nullptr : &it->second;
}

size_t KeyTable::maxKeyLength() const {
  size_t max = 0;
  if (m_) {
    for (const auto& [k, _] : *m_) max = std::max(max, k.size());
  }
  return max;
}

const std::map<std::string, Attribute, std::less<>>& KeyTable::Entries() const {
  static const std::map<std::string, Attribute, std::less<>> empty;
  return m_ ? *m_ : empty;
}

struct Subspace::Decoded {
  struct Entry {
    platform::Bytes text;
    std::type_index type = typeid(void);
    std::any value;
  };
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;  // guarded by mu
  std::atomic<uint64_t> writes{0};
};

Subspace::Subspace(const Codec* cdc, std::shared_ptr<store::types::KVStoreKey> key,
                   std::shared_ptr<store::types::TransientStoreKey> tkey, std::string name)
    : decoded_(std::make_shared<Decoded>()),
      cdc_(cdc), key_(std::move(key)), tkey_(std::move(tkey)), name_(std::move(name)),
      table_(NewKeyTable()) {}

Subspace Subspace::WithKeyTable(const KeyTable& table) const {
  if (!table.HasMap()) throw Panic("SetKeyTable() called with nil KeyTable");
  if (table_.Size() > 0) throw Panic("SetKeyTable() called on already initialized Subspace");
  // The shared map is filled in place so every copy of this subspace sees the keys.
  auto& m = *table_.m_;
  for (const auto& [k, attr] : *table.m_) m[k] = attr;
  return *this;
}

std::shared_ptr<store::types::KVStore> Subspace::KVStore(const types::Context& ctx) const {
  platform::Bytes prefix(name_.begin(), name_.end());
  prefix.push_back('/');
  return store::prefix::NewStore(ctx.KVStore(*key_), prefix);
}

std::shared_ptr<store::types::KVStore> Subspace::TransientStore(const types::Context& ctx) const {
  platform::Bytes prefix(name_.begin(), name_.end());
  prefix.push_back('/');
  return store::prefix::NewStore(ctx.TransientStore(*tkey_), prefix);
}

namespace {
platform::ByteView KeyBytes(std::string_view key) {
  return platform::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}
std::string_view Text(const platform::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

void Subspace::GetInto(const types::Context& ctx, std::string_view key, const ValueType& vt,
                       void* out, bool ifExists) const {
  auto bz = KVStore(ctx)->Get(KeyBytes(key));
  if (!bz && ifExists) return;
  const bool keep = bz && decoded_ && vt.decodeReplaces;
  if (keep) {
    std::lock_guard lock(decoded_->mu);
    auto it = decoded_->entries.find(key);
    if (it != decoded_->entries.end() && it->second.type == vt.type && it->second.text == *bz) {
      vt.assign(out, it->second.value);
      return;
    }
  }
  std::string_view text = bz ? Text(*bz) : std::string_view();
  if (auto r = vt.decode(*cdc_, text, out); !r) throw platform::ErrorPanic(r.error());
  if (keep) {
    std::lock_guard lock(decoded_->mu);
    auto& entry = decoded_->entries[std::string(key)];
    entry.text = std::move(*bz);
    entry.type = vt.type;
    entry.value = vt.copy(out);
  }
}

std::optional<platform::Bytes> Subspace::GetRaw(const types::Context& ctx,
                                                std::string_view key) const {
  return KVStore(ctx)->Get(KeyBytes(key));
}

bool Subspace::Has(const types::Context& ctx, std::string_view key) const {
  return KVStore(ctx)->Has(KeyBytes(key));
}

bool Subspace::Modified(const types::Context& ctx, std::string_view key) const {
  return TransientStore(ctx)->Has(KeyBytes(key));
}

void Subspace::SetFrom(const types::Context& ctx, std::string_view key, const ValueType& vt,
                       const void* value) const {
  const Attribute* attr = table_.Find(key);
  if (!attr) throw Panic(fmt::format("parameter {} not registered", key));
  if (attr->ty->type != vt.type) throw Panic("type mismatch with registered table");
  auto text = vt.encode(*cdc_, value);
  if (!text) throw platform::ErrorPanic(text.error());
  // Counted before the write: a reader that sees the old count read before this write began.
  if (decoded_) decoded_->writes.fetch_add(1, std::memory_order_acq_rel);
  KVStore(ctx)->Set(KeyBytes(key), KeyBytes(*text));
  TransientStore(ctx)->Set(KeyBytes(key), platform::ByteView());
}

uint64_t Subspace::Writes() const { return decoded_ ? decoded_->writes.load(std::memory_order_acquire) : 0; }

platform::Result<void> Subspace::Validate(std::string_view key, const std::any& value) const {
  const Attribute* attr = table_.Find(key);
  if (!attr) return platform::Err(fmt::format("parameter {} not registered", key));
  if (auto r = attr->vfn(value); !r) {
    return platform::Err(fmt::format("invalid parameter value: {}", r.error().Text()));
  }
  return {};
}

platform::Result<void> Subspace::Update(const types::Context& ctx, std::string_view key,
                                        std::string_view value) const {
  const Attribute* attr = table_.Find(key);
  if (!attr) throw Panic(fmt::format("parameter {} not registered", key));
  const ValueType& vt = *attr->ty;
  std::any dest = vt.make();
  GetInto(ctx, key, vt, vt.in(dest), true);
  if (auto r = vt.decode(*cdc_, value, vt.in(dest)); !r) return r;
  if (auto r = Validate(key, dest); !r) return r;
  SetFrom(ctx, key, vt, vt.in(dest));
  return {};
}

void Subspace::GetParamSet(const types::Context& ctx, ParamSet& ps) const {
  for (const auto& pair : ps.GetParamSetPairs()) GetInto(ctx, pair.Key, *pair.Type, pair.Value, false);
}

void Subspace::SetParamSet(const types::Context& ctx, ParamSet& ps) const {
  for (const auto& pair : ps.GetParamSetPairs()) {
    if (auto r = pair.ValidatorFn(pair.Type->copy(pair.Value)); !r) {
      throw Panic(fmt::format("value from ParamSetPair is invalid: {}", r.error().Text()));
    }
    SetFrom(ctx, pair.Key, *pair.Type, pair.Value);
  }
}

}  // namespace framework::x::params::subspace
