// The holder of a module's own codec: filled once by the module's explicit init call at start,
// then only read (from any thread).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"

namespace framework::x {

class ModuleCodec {
 public:
  explicit ModuleCodec(std::string name) : name_(std::move(name)) {}
  // Makes the codec and fills it with `fill`, sealing it when asked; later calls do nothing.
  void Init(const std::function<void(platform::amino::Codec&)>& fill, bool seal) {
    std::call_once(once_, [&] {
      auto cdc = codec::New();
      fill(*cdc);
      if (seal) cdc->Seal();
      cdc_ = std::move(cdc);
    });
  }
  // Raises "<name> used before InitCodec" before Init.
  platform::amino::Codec& Get() const {
    if (!cdc_) throw platform::Panic(name_ + " used before InitCodec");
    return *cdc_;
  }

 private:
  std::string name_;
  std::once_flag once_;
  std::unique_ptr<platform::amino::Codec> cdc_;
};

// Enters a module's errors in the registry once, whatever the number of calls.
inline void RegisterErrorsOnce(std::once_flag& once, std::initializer_list<const platform::Error*> errors) {
  std::call_once(once, [&] {
    for (const auto* e : errors) framework::types::errors::Register(e->Codespace(), e->Code(), e->Message());
  });
}

}  // namespace framework::x
