// setup_uid32base: prepares its storage area from the installation directory.

#include "central/programs/storage_setup.h"
#include "common/program_info.h"

int main(int argc, char** argv) {
  if (auto status = kord::answer_help_or_version(argc, argv, "setup_uid32base",
                                                   kord::preparation_program_help("setup_uid32base")))
    return *status;
  return kord::setup_uid32base();
}
