// talo_node: the reference local registry node.

#include <iostream>
#include <string>
#include <vector>

#include "node/talo_node.h"
#include "common/program_info.h"

int main(int argc, char** argv) {
  // A returned status, even 0, means the program is finished; otherwise the arguments go on
  // without the program name.
  if (auto status = kord::answer_help_or_version(argc, argv, "talo_node", kord::talo::usage()))
    return *status;
  return kord::talo::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
