// The auth module's codec registrations and its own codec `ModuleCdc`.
//
// InitCodec is called once at start, on the start-up thread, after the engine's key codecs
// (engine::crypto::cryptoamino::InitCodecs) and before the account kinds of other modules
// register on ModuleCdc (RegisterAccountTypeCodec); ModuleCdc is never sealed but is only read
// once start-up is over. ModuleCdc() before InitCodec raises a Panic.
#pragma once

#include <string>

#include "platform/amino/amino.h"

namespace framework::x::auth::types {

// The interfaces of accounts, then the basic account as "framework/Account" and the standard
// transaction as "framework/StdTx".
void RegisterCodec(platform::amino::Codec& cdc);

// Builds ModuleCdc: RegisterCodec, then the engine's key kinds. Later calls do nothing.
void InitCodec();
platform::amino::Codec& ModuleCdc();

// Registers an account kind of another module on ModuleCdc under `name`.
template <class T>
void RegisterAccountTypeCodec(const std::string& name) {
  ModuleCdc().RegisterConcrete<T>(name);
}

}  // namespace framework::x::auth::types
