#include "framework/crypto/keys/keyerror/keyerror.h"

namespace framework::crypto::keys::keyerror {

platform::Error NewErrKeyNotFound(const std::string& name) {
  return platform::Error(Codespace, CodeKeyNotFound, "Key " + name + " not found");
}

platform::Error NewErrWrongPassword() {
  return platform::Error(Codespace, CodeWrongPassword, "invalid account password");
}

bool IsErrKeyNotFound(const platform::Error& e) {
  return e.Is(platform::Error(Codespace, CodeKeyNotFound, ""));
}

bool IsErrWrongPassword(const platform::Error& e) {
  return e.Is(platform::Error(Codespace, CodeWrongPassword, ""));
}

}  // namespace framework::crypto::keys::keyerror
