#include "central/service/request_metrics.h"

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
  return command ? command->op : "unknown";
}

std::string_view request_outcome_label(std::string_view reply, int result) {
  if (result == kNotUnderstoodResult) return "not_understood";
  const std::optional<std::string_view> code = find_value(reply, "CP");
  return code ? *code : "done";
}

void count_request(std::string_view op, int result, std::string_view reply,
                   std::int64_t arrived_ns) {
  metrics::counter(metrics::kRequests, "op", op, "outcome", request_outcome_label(reply, result))
      .add();
  metrics::histogram(metrics::kRequestSeconds, "op", op)
      .observe(static_cast<double>(metrics::monotonic_ns() - arrived_ns) / 1e9);
}

}  // namespace kord
