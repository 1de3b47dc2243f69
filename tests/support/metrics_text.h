#pragma once
// A metrics file as the Prometheus client's own parser reads it (tests/support/parse_metrics.py,
// run with Debian's python3-prometheus-client): what this project wrote, judged by code it did
// not write.

#include <map>
#include <string>

#include "common/process.h"

namespace kord::testing {

struct ParsedMetrics {
  bool parsed = false;
  std::string complaint;                  // the parser's output when it did not parse
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram
  // "name{label=value,...}" (labels sorted) -> value
  std::map<std::string, double> samples;
  double at(const std::string& sample) const {
    auto it = samples.find(sample);
    return it == samples.end() ? -1 : it->second;
  }
};

inline ParsedMetrics parse_metrics_file(const std::string& path) {
  ParsedMetrics m;
  ProgramResult r = run_program(
      {"/usr/bin/python3", std::string(KORD_SOURCE_DIR) + "/tests/support/parse_metrics.py", path});
  if (!r.succeeded()) {
    m.complaint = r.started ? r.output : "python3 could not be started";
    return m;
  }
  std::size_t from = 0;
  while (from < r.output.size()) {
    std::size_t end = r.output.find('\n', from);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(from, end - from);
    from = end + 1;
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    if (line.rfind("TYPE ", 0) == 0) {
      const std::string rest = line.substr(5);
      const std::size_t space = rest.find(' ');
      m.types[rest.substr(0, space)] = rest.substr(space + 1);
    } else {
      m.samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
  }
  m.parsed = true;
  return m;
}

}  // namespace kord::testing
