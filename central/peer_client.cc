#include "central/peer_client.h"

#include "central/node_notices.h"
#include "common/event_loop.h"

namespace kord {

int op_message(const std::string& address, int port, std::string& text, bool verbose) {
  // The exchange the server's loop runs, on a loop of its own, waited for here.
  EventLoop loop;
  bool over = false;
  int result = -1;
  NodeExchange exchange(loop, address, port, text, verbose,
                        [&](int r, const std::string& reply) {
                          result = r;
                          text = reply;
                          over = true;
                        });
  while (!over) loop.run_once(-1);
  return result;
}

int client_U(const std::string& address, int port, std::string_view request, std::string& reply) {
  std::string text(request);
  int result = op_message(address, port, text, true);
  reply = text;
  return result;
}

}  // namespace kord
