/*
 * Writes a command's reply text over whatever reply held and returns the matching result, so a
 * handler can end with a single return.
 */
#include "central/commands/replies.h"

#include "central/store/store.h"

namespace kord {

int reply_done(std::string& reply, std::string_view op, std::string_view data) {
  reply.assign("RE=");
  reply.append(op);
  reply.append("&STATUS=done&");
  reply.append(data);
  return 0;
}

int reply_refused(std::string& reply, std::string_view op, std::string_view code) {
  reply.assign("RE=");
  reply.append(op);
  reply.append("&STATUS=refused&CP=");
  reply.append(code);
  reply.append("&");
  return -1;
}

// Only error.code reaches the reply; the full error goes to the log first.
int reply_refused(std::string& reply, std::string_view op, const StoreError& error) {
  log_store_error(op, error);
  return reply_refused(reply, op, error.code);
}

int reply_verbatim(std::string& reply, std::string_view text, int result) {
  reply.assign(text);
  return result;
}

}  // namespace kord
