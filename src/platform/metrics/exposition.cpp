#include "platform/metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace platform::metrics {
namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

void AppendLabels(std::string& out, const std::vector<LabelPair>& labels,
                  const char* extra_name = nullptr, double extra_value = 0) {
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  if (extra_name != nullptr) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += FormatSampleValue(extra_value);
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, double value,
                  const char* extra_name = nullptr, double extra_value = 0) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  out += FormatSampleValue(value);
  out += '\n';
}

}  // namespace

// The shortest round-trip digits, laid out as the Go runtime's strconv 'g' with precision -1:
// exponent form when the decimal exponent is below -4 or at least 6 (two exponent digits at
// least), plain digits otherwise.
std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out += '.';
    out.append(digits, dp);
  }
  return out;
}

void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    if (f.metrics.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      switch (f.type) {
        case MetricType::kHistogram:
          for (const Bucket& b : m.buckets) {
            AppendSample(out, f.name, "_bucket", m.labels,
                         static_cast<double>(b.cumulative_count), "le", b.upper_bound);
          }
          AppendSample(out, f.name, "_bucket", m.labels, static_cast<double>(m.count), "le",
                       INFINITY);
          AppendSample(out, f.name, "_sum", m.labels, m.sum);
          AppendSample(out, f.name, "_count", m.labels, static_cast<double>(m.count));
          break;
        case MetricType::kSummary:
          for (const Quantile& q : m.quantiles) {
            AppendSample(out, f.name, "", m.labels, q.value, "quantile", q.quantile);
          }
          AppendSample(out, f.name, "_sum", m.labels, m.sum);
          AppendSample(out, f.name, "_count", m.labels, static_cast<double>(m.count));
          break;
        default:
          AppendSample(out, f.name, "", m.labels, m.value);
      }
    }
  }
}

}  // namespace platform::metrics
