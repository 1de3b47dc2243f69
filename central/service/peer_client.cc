#include "central/service/peer_client.h"

#include "central/service/node_notices.h"
#include "common/event_loop.h"

namespace kord {

int ask_node(const std::string& address, int port, std::string_view request, std::string& reply,
             bool verbose) {
  // The exchange the server's loop runs, on a loop of its own, waited for here.
  EventLoop loop;
  bool over = false;
  int result = -1;
  NodeExchange exchange(loop, address, port, request, verbose,
                        [&](int r, const std::string& answer) {
                          result = r;
                          reply = answer;
                          over = true;
                        });
  while (!over) loop.run_once(-1);
  return result;
}

}  // namespace kord
