// kord_client: one request frame to vexaKORD or vexaRIDA, the reply text printed.

#include <iostream>
#include <string>
#include <vector>

#include "client/kord_client.h"
#include "common/program_info.h"

int main(int argc, char** argv) {
  if (auto status = kord::answer_help_or_version(argc, argv, "kord_client", kord::client::usage()))
    return *status;
  std::vector<std::string> args(argv + 1, argv + argc);
  return kord::client::run(args, std::cin, std::cout, std::cerr);
}
