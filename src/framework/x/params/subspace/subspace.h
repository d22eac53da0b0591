// A parameter subspace: one module's named part of the parameter store.
//
// Values live in the committed store "params" under "<subspace name>/<key>" as Amino JSON text,
// read and written through the request context's gas-metered stores; every write also marks the
// key in the transient store "transient_params", emptied at each commit, so `Modified` tells
// whether a parameter was written in the current block.
//
// A Subspace is a small value; its copies share one key table and one store of decoded values,
// which any thread may use. Misuse raises platform::Panic
// with the texts given below (an unregistered key, a value of another type, a table attached
// twice, a stored value that does not decode). Used on the application's one execution path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/store/types/store.h"
#include "framework/store/types/store_key.h"
#include "framework/types/context.h"
#include "framework/x/params/subspace/param_set.h"

namespace framework::x::params::subspace {

class Subspace {
 public:
  // The empty subspace (what GetSubspace answers for an unknown name).
  Subspace() = default;
  Subspace(const Codec* cdc, std::shared_ptr<store::types::KVStoreKey> key,
           std::shared_ptr<store::types::TransientStoreKey> tkey, std::string name);

  const std::string& Name() const { return name_; }
  bool HasKeyTable() const { return table_.Size() > 0; }
  // Copies `table` into this subspace's shared table. Raises "SetKeyTable() called with nil
  // KeyTable" for a table without a map and "SetKeyTable() called on already initialized
  // Subspace" when the shared table already holds a key.
  Subspace WithKeyTable(const KeyTable& table) const;

  // The stored value decoded into `out`; raises the decoder's error, also for a value never
  // written.
  template <class T>
  void Get(const framework::types::Context& ctx, std::string_view key, T& out) const {
    GetInto(ctx, key, ValueTypeOf<T>(), &out, false);
  }
  // As Get, but `out` is left as it was when nothing is stored.
  template <class T>
  void GetIfExists(const framework::types::Context& ctx, std::string_view key, T& out) const {
    GetInto(ctx, key, ValueTypeOf<T>(), &out, true);
  }
  std::optional<platform::Bytes> GetRaw(const framework::types::Context& ctx, std::string_view key) const;
  bool Has(const framework::types::Context& ctx, std::string_view key) const;
  bool Modified(const framework::types::Context& ctx, std::string_view key) const;

  // Writes `value` (or the value a pointer refers to) under `key`, unvalidated. Raises
  // "parameter <key> not registered" and "type mismatch with registered table".
  template <class T>
  void Set(const framework::types::Context& ctx, std::string_view key, const T& value) const {
    if constexpr (std::is_pointer_v<T>) {
      SetFrom(ctx, key, ValueTypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>(), value);
    } else {
      SetFrom(ctx, key, ValueTypeOf<T>(), &value);
    }
  }
  // Applies a change given as JSON text: the current value (or the zero value) with the text
  // decoded onto it, validated, then written. A decoding or validation error is returned and
  // nothing is written; an unregistered key raises "parameter <key> not registered".
  platform::Result<void> Update(const framework::types::Context& ctx, std::string_view key,
                                std::string_view value) const;

  // Get of every pair into its variable.
  void GetParamSet(const framework::types::Context& ctx, ParamSet& ps) const;
  // Validates and writes every pair in order; a refused value raises "value from ParamSetPair is
  // invalid: <error>", leaving the earlier pairs written.
  void SetParamSet(const framework::types::Context& ctx, ParamSet& ps) const;

  // How many values this subspace (any of its copies) has written so far, in any context: a
  // reader that keeps decoded values between reads compares it to know nothing changed.
  uint64_t Writes() const;

  // "parameter <key> not registered" for an unknown key, else the validator's verdict as
  // "invalid parameter value: <error>".
  platform::Result<void> Validate(std::string_view key, const std::any& value) const;

 private:
  std::shared_ptr<store::types::KVStore> KVStore(const framework::types::Context& ctx) const;
  std::shared_ptr<store::types::KVStore> TransientStore(const framework::types::Context& ctx) const;
  void GetInto(const framework::types::Context& ctx, std::string_view key, const ValueType& vt, void* out,
               bool ifExists) const;
  void SetFrom(const framework::types::Context& ctx, std::string_view key, const ValueType& vt,
               const void* value) const;

  // Decoded values by key, each beside the stored text it was decoded from; shared by the
  // copies of the subspace. A read of the same text takes the value from here instead of
  // decoding it again (the read itself, and its gas, are unchanged).
  struct Decoded;
  std::shared_ptr<Decoded> decoded_;

  const Codec* cdc_ = nullptr;
  std::shared_ptr<store::types::KVStoreKey> key_;
  std::shared_ptr<store::types::TransientStoreKey> tkey_;
  std::string name_;
  KeyTable table_;
};

}  // namespace framework::x::params::subspace
