#include "engine/libs/log/value.h"

namespace engine::libs::log {

std::string Value::KindName() const {
  static const char* const kNames[] = {"nil",   "string",          "int64",          "uint64",
                                       "float64", "bool",          "error",          "log.level",
                                       "record",  "[]uint8"};
  return kNames[v_.index()];
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* ea = std::get_if<platform::Error>(&a.v_)) {
    return ea->Text() == std::get<platform::Error>(b.v_).Text();
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, platform::Error>) {
          return false;  // handled above
        } else {
          return x == std::get<T>(b.v_);
        }
      },
      a.v_);
}

const platform::Error& ErrMissingValue() {
  static const auto* e = new platform::Error("(MISSING)");
  return *e;
}

const LevelValue& DebugValue() {
  static const auto* v = new LevelValue{"debug"};
  return *v;
}
const LevelValue& InfoValue() {
  static const auto* v = new LevelValue{"info"};
  return *v;
}
const LevelValue& ErrorValue() {
  static const auto* v = new LevelValue{"error"};
  return *v;
}

}  // namespace engine::libs::log
