#include "engine/libs/log/logger.h"

namespace engine::libs::log {
namespace {

class NopLogger : public Logger, public std::enable_shared_from_this<NopLogger> {
 public:
  void Debug(std::string_view, const KeyVals&) const override {}
  void Error(std::string_view, const KeyVals&) const override {}
  void Info(std::string_view, const KeyVals&) const override {}
  LoggerPtr With(const KeyVals&) const override { return shared_from_this(); }
  bool Enabled(uint8_t) const override { return false; }
};

}  // namespace

LoggerPtr NewNopLogger() {
  static const auto* nop = new LoggerPtr(std::make_shared<NopLogger>());
  return *nop;
}

}  // namespace engine::libs::log
