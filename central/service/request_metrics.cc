#include "central/service/request_metrics.h"

#include <string>
#include <vector>

#include "central/commands/dispatcher.h"
#include "common/field_string.h"
#include "common/metrics.h"

namespace kord {
namespace {

constexpr int kProbeResult = 1;
constexpr int kNotUnderstoodResult = -2;

}  // namespace

std::string_view request_op_label(std::string_view request, int result) {
  if (result == kProbeResult) return "probe";
  const std::optional<std::string_view> op = find_value(request, "OP");
  const Command* command = op ? find_command(*op) : nullptr;
  return command_op_label(command ? command->op : std::string_view(), result);
}

std::string_view command_op_label(std::string_view command, int result) {
  if (result == kProbeResult) return "probe";
  return command.empty() ? "unknown" : command;
}

std::string_view request_outcome_label(std::string_view reply, int result) {
  if (result == kNotUnderstoodResult) return "not_understood";
  const std::optional<std::string_view> code = find_value(reply, "CP");
  return code ? *code : "done";
}

namespace {

// The series one OP and outcome count in, found in the registry once: a request then builds no
// label text and searches no map. The registry's series stay valid for the process's life.
struct RequestSeries {
  metrics::Counter* requests;
  metrics::Histogram* seconds;
};
struct RememberedSeries {
  std::string op;
  std::string outcome;
  RequestSeries series;
};
// OPs come from the command table and outcomes from its refusal codes, so few pairs ever
// occur; past this many the registry is searched for each request.
constexpr std::size_t kRememberedSeries = 256;

RequestSeries series_of(std::string_view op, std::string_view outcome) {
  static std::vector<RememberedSeries> remembered;
  for (const RememberedSeries& r : remembered)
    if (r.op == op && r.outcome == outcome) return r.series;
  const RequestSeries found{&metrics::counter(metrics::kRequests, "op", op, "outcome", outcome),
                            &metrics::histogram(metrics::kRequestSeconds, "op", op)};
  if (remembered.size() < kRememberedSeries)
    remembered.push_back({std::string(op), std::string(outcome), found});
  return found;
}

}  // namespace

void count_request(std::string_view op, int result, std::string_view reply,
                   std::int64_t arrived_ns) {
  const RequestSeries s = series_of(op, request_outcome_label(reply, result));
  s.requests->add();
  s.seconds->observe(static_cast<double>(metrics::monotonic_ns() - arrived_ns) / 1e9);
}

}  // namespace kord
