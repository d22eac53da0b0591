// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <vector>

#include "platform/metrics/family.h"

namespace platform::metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends each family as "# HELP", "# TYPE" and its sample lines, in the order given.
// Histograms write cumulative "_bucket" lines with "le" (ending in "+Inf"), then "_sum" and
// "_count"; summaries write one line per quantile with "quantile", then "_sum" and "_count".
// Label values escape backslash, double quote and line feed; help texts backslash and line feed.
// Numbers are written as the Go runtime's shortest 'g' form ("1e+06", "0.25", "+Inf", "NaN").
void WriteText(std::string& out, const std::vector<MetricFamily>& families);

// The number form of the exposition.
std::string FormatSampleValue(double v);

}  // namespace platform::metrics
