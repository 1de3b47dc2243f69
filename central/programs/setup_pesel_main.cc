// setup_pesel: prepares its storage area from the installation directory.

#include "central/programs/storage_setup.h"
#include "common/program_info.h"

int main(int argc, char** argv) {
  if (auto status = kord::answer_help_or_version(argc, argv, "setup_pesel",
                                                   kord::preparation_program_help("setup_pesel")))
    return *status;
  return kord::setup_pesel();
}
