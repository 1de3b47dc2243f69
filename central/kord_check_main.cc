// kord_check: is what the journals say what the working files hold? Changes nothing.

#include "central/kord_check.h"

int main(int argc, char** argv) { return kord::kord_check_main(argc, argv); }
