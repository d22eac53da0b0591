#include "platform/log/logger.h"

namespace platform::log {

struct Logger::State {
  std::shared_ptr<const Core> core;
  std::string name;
  std::vector<Field> fields;
  Level threshold = Level::kInfo;
  Level initial = Level::kInfo;
  std::shared_ptr<const std::vector<LevelRule>> rules;
};

namespace {

std::shared_ptr<const std::vector<LevelRule>> Dedupe(std::vector<LevelRule> rules) {
  auto out = std::make_shared<std::vector<LevelRule>>();
  for (LevelRule& r : rules) {
    bool replaced = false;
    for (LevelRule& e : *out) {
      if (e.key == r.key && e.value == r.value) {
        e.threshold = r.threshold;
        replaced = true;
        break;
      }
    }
    if (!replaced) out->push_back(std::move(r));
  }
  return out;
}

}  // namespace

Logger::Logger() : Logger(nullptr, LoggerOptions{}) {}

Logger::Logger(std::shared_ptr<const Core> core) : Logger(std::move(core), LoggerOptions{}) {}

Logger::Logger(std::shared_ptr<const Core> core, LoggerOptions options) {
  auto s = std::make_shared<State>();
  s->core = std::move(core);
  s->name = std::move(options.name);
  s->threshold = options.threshold;
  s->initial = options.threshold;
  s->rules = Dedupe(std::move(options.rules));
  state_ = std::move(s);
}

Logger Logger::With(std::span<const Field> fields) const {
  auto s = std::make_shared<State>(*state_);
  s->fields.insert(s->fields.end(), fields.begin(), fields.end());
  if (!s->rules->empty()) {
    bool key_seen = false;
    bool matched = false;
    for (size_t i = fields.size(); i-- > 0 && !matched;) {
      for (const LevelRule& r : *s->rules) {
        if (r.key != fields[i].key) continue;
        key_seen = true;
        if (r.value == fields[i].value) {
          s->threshold = r.threshold;
          matched = true;
          break;
        }
      }
    }
    if (!matched && key_seen) s->threshold = s->initial;
  }
  return Logger(std::shared_ptr<const State>(std::move(s)));
}

Logger Logger::With(std::string key, Value value) const {
  Field f{std::move(key), std::move(value)};
  return With(std::span<const Field>(&f, 1));
}

Logger Logger::Named(std::string_view name) const {
  auto s = std::make_shared<State>(*state_);
  if (s->name.empty()) {
    s->name = std::string(name);
  } else if (!name.empty()) {
    s->name += '.';
    s->name += name;
  }
  return Logger(std::shared_ptr<const State>(std::move(s)));
}

Logger Logger::WithThreshold(Level threshold) const {
  auto s = std::make_shared<State>(*state_);
  s->threshold = threshold;
  return Logger(std::shared_ptr<const State>(std::move(s)));
}

Level Logger::threshold() const { return state_->threshold; }
std::string_view Logger::name() const { return state_->name; }
std::span<const Field> Logger::bound() const { return state_->fields; }
const std::shared_ptr<const Core>& Logger::core() const { return state_->core; }

bool Logger::Enabled(Level level) const {
  const State& s = *state_;
  return s.core != nullptr && level != Level::kOff && level >= s.threshold &&
         level >= s.core->MinLevel();
}

Result<void> Logger::Log(Level level, std::string_view message, std::span<const Field> fields,
                         const std::source_location& where) const {
  if (!Enabled(level)) return {};
  const State& s = *state_;
  Record r;
  r.level = level;
  r.time = s.core->Now();
  r.logger = s.name;
  r.message = message;
  r.bound = s.fields;
  r.fields = fields;
  r.file = where.file_name();
  r.line = where.line();
  return s.core->Write(r);
}

Result<void> Logger::Flush() const {
  if (!state_->core) return {};
  return state_->core->Flush();
}

}  // namespace platform::log
