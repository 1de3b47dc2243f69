#pragma once
// What the central server's metrics say of one answered request: its OP, its outcome, its time.

#include <cstdint>
#include <string_view>

namespace kord {

// The OP label of a request: its command's name, "probe", or "unknown" for a request that names
// no command in the table (so that what callers write cannot make new series).
std::string_view request_op_label(std::string_view request, int result);
// The same from the command the request was found to name (the command table's OP, empty for
// none), for a request already read for it.
std::string_view command_op_label(std::string_view command, int result);

// The outcome label: "done", the refusal code CP of the reply, or "not_understood".
std::string_view request_outcome_label(std::string_view reply, int result);

// Counts a request under its OP label and the outcome of its reply, and its time since
// arrived_ns (metrics' monotonic clock). result is the dispatcher's.
void count_request(std::string_view op_label, int result, std::string_view reply,
                   std::int64_t arrived_ns);

}  // namespace kord
