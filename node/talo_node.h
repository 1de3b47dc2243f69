#pragma once
// talo_node: the reference local registry node. It takes the central server's two notices in
// the scrambled frame, records each one it accepts in its journal, and answers them; a site runs
// it until it has a node of its own.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "proto/scrambler.h"

namespace kord::talo {

inline constexpr int kDefaultPort = 8810;
inline constexpr const char* kDefaultJournal = "talo_notices.q";
inline constexpr std::string_view kProbeReply = "REPLY=talo_node&";

struct NodeOptions {
  int port = kDefaultPort;
  std::string keys = kKeyScheduleFile;
  std::string journal = kDefaultJournal;
  bool refuse = false;  // refuse every notice
  bool help = false;
};

// The command line without the program name; false with *problem on misuse.
bool parse_arguments(const std::vector<std::string>& args, NodeOptions* options,
                     std::string* problem);
std::string usage();

// The node's answer to one request text, or false for a request it does not take (answered with
// the plain "I love you."). Accepted notices are appended to the journal of the options.
bool answer(std::string_view request, const NodeOptions& options, std::string& reply);

// The executor the server frame runs: unscrambles, answers, scrambles, in place.
void set_options(const NodeOptions& options);
int node_executor(std::uint8_t* frame, const char* caller_address);

// The whole program. Returns the exit status (it serves until it is killed).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kord::talo
