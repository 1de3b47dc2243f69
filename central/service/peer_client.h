#pragma once
// One scrambled request to a local registry node, one scrambled reply back, within one time
// limit for the whole exchange; the caller waits. The server itself sends its notices through
// its loop (central/node_notices.h) and waits for nothing.

#include <string>
#include <string_view>

namespace kord {

// Sends request (at most 511 characters) to address:port and stores the node's reply text, or
// "null" after any failure, in reply. 0 on a reply; -1 otherwise (nothing listening, 10 s passed
// since the call began, short or missing reply, the plain "I love you." answer). With verbose
// the failures the operator is told of are printed, as the server's own notices print them.
int ask_node(const std::string& address, int port, std::string_view request, std::string& reply,
             bool verbose = true);

}  // namespace kord
