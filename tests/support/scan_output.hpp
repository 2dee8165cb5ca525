// Reading what `kavex scan` printed, for the end-to-end tests: the summary line without its
// timing, and the JSON event lines.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavex::testing {

// The text with the summary's elapsed seconds and rate replaced by "Ts" and "R".
inline std::string untimed(const std::string& out) {
  static const std::regex timing("in [0-9]+\\.[0-9]s \u2014 [0-9]+\\.[0-9] MiB/s");
  return std::regex_replace(out, timing, "in Ts \u2014 R MiB/s");
}

// One JSON value per line; an unterminated last line fails the test.
inline std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t lf = out.find('\n', start);
    EXPECT_NE(lf, std::string::npos) << "unterminated line";
    if (lf == std::string::npos) break;
    events.push_back(nlohmann::json::parse(out.substr(start, lf - start)));
    start = lf + 1;
  }
  return events;
}

// The events whose "event" member is `kind`, in order.
inline std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events,
                                             const std::string& kind) {
  std::vector<nlohmann::json> picked;
  for (const nlohmann::json& e : events) {
    if (e["event"] == kind) picked.push_back(e);
  }
  return picked;
}

}  // namespace kavex::testing
