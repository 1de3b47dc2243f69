#pragma once
// The reply forms shared by the handlers: "RE=<op>&STATUS=done&" with data, or
// "RE=<op>&STATUS=refused&CP=<code>&".

#include <string>
#include <string_view>

namespace kord {

inline constexpr std::size_t kMaxReplyText = 511;

// True when "RE=<op>&STATUS=done&" and data fit one reply.
inline bool done_reply_fits(std::string_view op, std::string_view data) {
  return 3 + op.size() + 13 + data.size() <= kMaxReplyText;
}

// Writes the done reply; returns 0 (the handler's result).
int reply_done(std::string& reply, std::string_view op, std::string_view data = {});
// Writes the refusal; returns -1 (the handler's result).
int reply_refused(std::string& reply, std::string_view op, std::string_view code);
// The refusal for a failed file change: its step's code, and the system's reason on standard
// error when the system rather than the request is the cause.
struct StoreError;
int reply_refused(std::string& reply, std::string_view op, const StoreError& error);
// Writes a reply given whole; returns result.
int reply_verbatim(std::string& reply, std::string_view text, int result);

}  // namespace kord
