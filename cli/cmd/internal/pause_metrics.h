// `debug pause`: the relay's node-pause metric families read from its
// Prometheus text page and summarised per pause reason.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::cmd {

struct reasonStats {
  std::string reason{};
  double events = 0;
  double sum = 0;    // seconds
  double count = 0;  // finished (resumed) pauses
  std::map<double, double> buckets{};  // upper bound (+Inf too) -> cumulative count
};

struct PauseMetrics {
  std::vector<reasonStats> reasons{};  // by reason, byte order
  double pending = 0;
  double total_events = 0;
};

struct MetricLine {
  std::string name{};
  std::map<std::string, std::string> labels{};
  bool sample = false;
  double value = 0;
};

base::Result<std::string> fetchMetrics(const base::Context& ctx, const std::string& base_url);
PauseMetrics parsePauseMetrics(std::string_view text);
MetricLine parseMetricLine(std::string_view line);
std::map<std::string, std::string> parseLabels(std::string_view text);
std::string unescapeLabel(std::string_view s);
std::optional<double> parseLE(std::string_view s);
std::optional<double> quantile(const std::map<double, double>& buckets, double count, double q);
std::string renderPauseSummary(const std::vector<reasonStats>& reasons, double pending, double total);
std::string humanizeDuration(double seconds);

}  // namespace vornami::cmd
