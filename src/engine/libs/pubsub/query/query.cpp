#include "engine/libs/pubsub/query/query.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "platform/gotext/strconv.h"

namespace engine::libs::pubsub::query {
namespace {

platform::Result<int64_t> ParseInt64(const std::string& s) { return platform::gotext::ParseInt(s, 10, 64); }
platform::Result<double> ParseFloat64(const std::string& s) { return platform::gotext::ParseFloat(s, 64); }

// Reads the literal of a completed condition.
platform::Result<OperandValue> ReadLiteral(PegRule rule, const std::string& text) {
  switch (rule) {
    case rulevalue:
      return OperandValue(text.substr(1, text.size() - 2));
    case rulenumber:
      if (text.find('.') != std::string::npos) {
        auto f = ParseFloat64(text);
        if (!f) {
          return platform::Err("got " + f.error().Text() + " while trying to parse " + text +
                               " as float64 (should never happen if the grammar is correct)");
        }
        return OperandValue(*f);
      } else {
        auto i = ParseInt64(text);
        if (!i) {
          return platform::Err("got " + i.error().Text() + " while trying to parse " + text +
                               " as int64 (should never happen if the grammar is correct)");
        }
        return OperandValue(*i);
      }
    case ruletime: {
      auto t = ParseRFC3339(text);
      if (!t) {
        return platform::Err("got " + t.error().Text() + " while trying to parse " + text +
                             " as time.Time / RFC3339 (should never happen if the grammar is correct)");
      }
      return OperandValue(*t);
    }
    case ruledate: {
      auto t = ParseDate(text);
      if (!t) {
        return platform::Err("got " + t.error().Text() + " while trying to parse " + text +
                             " as time.Time / '2006-01-02' (should never happen if the grammar is correct)");
      }
      return OperandValue(*t);
    }
    default:
      return OperandValue(std::monostate{});
  }
}

// Walks the tokens, handing each completed condition to `visit`; stops when it returns false
// or an error.
platform::Result<void> Walk(const QueryParser& p,
                            const std::function<platform::Result<bool>(Condition&&)>& visit) {
  std::string key;
  Operator op = Operator::OpEqual;
  uint32_t textBegin = 0, textEnd = 0;
  for (const Token& t : p.Tokens()) {
    switch (t.pegRule) {
      case rulePegText:
        textBegin = t.begin;
        textEnd = t.end;
        break;
      case ruletag:
        key = p.Text(textBegin, textEnd);
        break;
      case rulele: op = Operator::OpLessEqual; break;
      case rulege: op = Operator::OpGreaterEqual; break;
      case rulel: op = Operator::OpLess; break;
      case ruleg: op = Operator::OpGreater; break;
      case ruleequal: op = Operator::OpEqual; break;
      case rulecontains: op = Operator::OpContains; break;
      case ruleexists: {
        auto r = visit(Condition{key, Operator::OpExists, std::monostate{}});
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
        break;
      }
      case rulevalue:
      case rulenumber:
      case ruletime:
      case ruledate: {
        auto operand = ReadLiteral(t.pegRule, p.Text(textBegin, textEnd));
        if (!operand) return std::unexpected(operand.error());
        auto r = visit(Condition{key, op, std::move(*operand)});
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// The first run of digits and points in `v`.
std::string NumericRun(const std::string& v) {
  size_t i = 0;
  auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  while (i < v.size() && !numeric(v[i])) ++i;
  size_t j = i;
  while (j < v.size() && numeric(v[j])) ++j;
  return v.substr(i, j - i);
}

template <class T>
bool Compare(Operator op, const T& a, const T& b) {
  switch (op) {
    case Operator::OpLessEqual: return a <= b;
    case Operator::OpGreaterEqual: return a >= b;
    case Operator::OpLess: return a < b;
    case Operator::OpGreater: return a > b;
    case Operator::OpEqual: return a == b;
    default: return false;
  }
}

platform::Result<bool> MatchValue(const std::string& v, Operator op, const OperandValue& operand) {
  if (const auto* s = std::get_if<std::string>(&operand)) {
    if (op == Operator::OpEqual) return v == *s;
    if (op == Operator::OpContains) return v.find(*s) != std::string::npos;
    return false;
  }
  if (const auto* i = std::get_if<int64_t>(&operand)) {
    std::string run = NumericRun(v);
    int64_t value;
    if (run.find('.') != std::string::npos) {
      auto f = ParseFloat64(run);
      if (!f) {
        return platform::Err("failed to convert value " + run + " from event attribute to float64: " +
                             f.error().Text());
      }
      double t = std::trunc(*f);
      value = (t >= -9223372036854775808.0 && t < 9223372036854775808.0) ? static_cast<int64_t>(t) : INT64_MIN;
    } else {
      auto n = ParseInt64(run);
      if (!n) {
        return platform::Err("failed to convert value " + run + " from event attribute to int64: " +
                             n.error().Text());
      }
      value = *n;
    }
    return Compare(op, value, *i);
  }
  if (const auto* d = std::get_if<double>(&operand)) {
    std::string run = NumericRun(v);
    auto f = ParseFloat64(run);
    if (!f) {
      return platform::Err("failed to convert value " + run + " from event attribute to float64: " +
                           f.error().Text());
    }
    return Compare(op, *f, *d);
  }
  if (const auto* t = std::get_if<Instant>(&operand)) {
    auto parsed = v.find('T') != std::string::npos ? ParseRFC3339(v) : ParseDate(v);
    if (!parsed) {
      return platform::Err("failed to convert value " + v + " from event attribute to time.Time: " +
                           parsed.error().Text());
    }
    return Compare(op, *parsed, *t);
  }
  return false;
}

platform::Result<bool> Holds(const Condition& c, const Events& events) {
  if (c.Op == Operator::OpExists) {
    if (c.CompositeKey.find('.') != std::string::npos) return events.count(c.CompositeKey) > 0;
    for (const auto& [k, _] : events) {
      if (k.compare(0, c.CompositeKey.size(), c.CompositeKey) == 0) return true;
    }
    return false;
  }
  auto it = events.find(c.CompositeKey);
  if (it == events.end()) return false;
  for (const auto& v : it->second) {
    auto r = MatchValue(v, c.Op, c.Operand);
    if (!r) return r;
    if (*r) return true;
  }
  return false;
}

}  // namespace

platform::Result<std::shared_ptr<const Query>> Query::New(const std::string& s) {
  QueryParser p("\"" + s + "\"");
  auto r = p.Parse();
  if (!r) return std::unexpected(r.error());
  return std::make_shared<const Query>(s, std::move(p));
}

std::shared_ptr<const Query> Query::MustParse(const std::string& s) {
  auto q = New(s);
  if (!q) throw platform::Panic("failed to parse " + s + ": " + q.error().Text());
  return *q;
}

Query::Query(std::string str, QueryParser parser) : str_(std::move(str)), parser_(std::move(parser)) {
  std::vector<Condition> out;
  auto r = Walk(parser_, [&](Condition&& c) -> platform::Result<bool> {
    out.push_back(std::move(c));
    return true;
  });
  if (r) conditions_ = std::move(out);
}

platform::Result<std::vector<Condition>> Query::Conditions() const {
  if (conditions_) return *conditions_;
  std::vector<Condition> out;
  auto r = Walk(parser_, [&](Condition&& c) -> platform::Result<bool> {
    out.push_back(std::move(c));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

platform::Result<bool> Query::Matches(const Events& events) const {
  if (events.empty()) return false;
  if (conditions_) {
    for (const auto& c : *conditions_) {
      auto h = Holds(c, events);
      if (!h || !*h) return h;
    }
    return true;
  }
  bool result = true;
  auto r = Walk(parser_, [&](Condition&& c) -> platform::Result<bool> {
    auto h = Holds(c, events);
    if (!h) return std::unexpected(h.error());
    if (!*h) {
      result = false;
      return false;
    }
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return result;
}

}  // namespace engine::libs::pubsub::query
